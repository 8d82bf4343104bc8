// The end of a run on its own window.
#include "bin/run_end.h"

#include <fmt/format.h>

#include "sys/start_folder.h"

namespace korvo_converter_datev_lohn_und_gehalt {
namespace {

// Just 1 takes the singular, so 0 reads "0 Zusammenfassungen".
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string run_end_lines(const RunEnd& end) {
  std::string hints =
      end.hints == 0
          ? std::string("Keine Hinweise")
          : fmt::format("{} am Ende von log.txt", count_of(end.hints, "Hinweis", "Hinweise"));
  // The stop decides the wording, not the counts: a stopped run gets no "Fertig" line, even if
  // some summaries were written before it.
  if (!end.stopped) {
    return fmt::format(
        "\nFertig: {} geschrieben in {}\nVor dem Import prüfen: {}\n",
        count_of(end.written, "Zusammenfassung", "Zusammenfassungen"), end.folder, hints);
  }
  const RunEnd::Stop& stop = *end.stopped;
  // The verb travels inside the counted phrase because it must agree with the number: 1 gives "1
  // Zusammenfassung wurde nicht geschrieben", 3 gives "3 Zusammenfassungen wurden nicht
  // geschrieben".
  return fmt::format(
      "\nABGEBROCHEN bei {}: {}\n"
      "{} nicht geschrieben.\n"
      "Importieren Sie keine Zusammenfassung dieses Laufs, bevor ein Lauf ohne Abbruch\n"
      "durchgelaufen ist: Beheben Sie die Ursache (siehe Anleitung.html) und starten Sie\n"
      "das Programm erneut.\n"
      "Vor dem Import prüfen: {}\n",
      stop.name, stop.why,
      count_of(stop.not_written, "Zusammenfassung wurde", "Zusammenfassungen wurden"), hints);
}

bool show_run_end(const RunEnd& end, std::string_view enter_prompt) {
  // Lines and prompt go over as one text, with the prompt last, directly before the wait for
  // Enter.
  return converter::sys::hold_window(run_end_lines(end) + std::string(enter_prompt));
}

}  // namespace korvo_converter_datev_lohn_und_gehalt
