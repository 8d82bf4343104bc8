// The run sequence, the error report and the exit status.
#include "bin/run.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "formats/mod.h"
#include "sys/io_error.h"
#include "sys/process.h"
#include "sys/start_folder.h"
#include "util/internal_failure.h"
#include "version.h"

namespace korvo_converter_datev_lohn_und_gehalt {

using converter::formats::FormatError;
using converter::formats::datev_lohn_gehalt::DatevLohnGehaltFormat;
namespace sys = converter::sys;

std::string_view RunError::display() const {
  if (auto* format = std::get_if<FormatError>(&error_)) return format->display();
  return std::get<converter::log::StartError>(error_).display();
}

const sys::IoError* RunError::cause() const {
  if (auto* format = std::get_if<FormatError>(&error_)) return format->cause();
  return &std::get<converter::log::StartError>(error_).cause;
}

std::string error_report(const RunError& error) {
  std::string report = "Error: ";
  report.append(error.display()).append("\n");
  if (const sys::IoError* cause = error.cause()) {
    report += "\nCaused by:\n    ";
    for (char c : cause->display()) {
      report += c;
      if (c == '\n') report += "    ";
    }
    report += '\n';
  }
  return report;
}

std::expected<void, RunError> run(std::string_view folder, bool whole_folder, RunEnd& end) {
  end.folder = folder;
  auto handle = converter::log::start_logger();
  if (!handle) return std::unexpected(RunError(std::move(handle.error())));
  LOG_INFO("Starting korvo DATEV Lohn&Gehalt converter (version {})", converter::version);
  {
    // The whole program's record, not the entry module's.
    constexpr std::string_view log_target = "converter";
    LOG_INFO("Searching folder {}", folder);
  }
  std::expected<void, FormatError> result;
  {
    DatevLohnGehaltFormat format;
    auto checks = converter::formats::read_files(format);
    if (checks) {
      if (whole_folder) checks->whole_folder = folder;
      converter::formats::compare_exports(format, *checks);
      result = format.write_files(checks->written);
      if (!result) {
        const sys::IoError* cause = result.error().cause();
        converter::formats::add_unreached(
            format, *checks, cause ? cause->display() : std::string(result.error().display()));
        end.stopped = checks->stopped;
      }
      end.written = checks->written.summaries.size();
      // Last in the log, also after a failed writing phase: the error report
      // follows it on the way out.
      end.hints = converter::formats::log_checks(*checks);
    } else {
      result = std::unexpected(std::move(checks.error()));
    }
    if (result) handle->flush();
  }
  handle->release();
  if (!result) return std::unexpected(RunError(std::move(result.error())));
  return {};
}

namespace {

[[noreturn]] void out_of_memory() {
  static constexpr std::string_view message = "memory allocation failed\n";
  // The console lines of the last moments first, as on every way out; an
  // allocation that fails on the way gets here once more and goes on.
  // Reader threads allocate too, so the first of them to get here writes.
  static std::atomic<bool> entered = false;
  if (!entered.exchange(true)) converter::log::write_console_lines_now();
  (void)sys::write_stream(sys::Stream::Err, message);
  std::_Exit(134);
}

// A failed run's report goes to standard error and, for whoever started the
// program with a double click and sees only log.txt, behind its last line.
void report(std::string_view text) {
  (void)sys::write_stream(sys::Stream::Err, text);
  converter::log::append_to_log_file(text);
}

constexpr std::string_view nothing_done =
    "\nDas Programm hat nichts gelesen und nichts geschrieben.\n";

constexpr std::string_view how_to_start =
    "So starten Sie es richtig:\n"
    "- Kopieren Sie das Programm in den Ordner mit den Exportdateien und doppelklicken Sie\n"
    "  es dort.\n"
    "- Bei einer Verknüpfung oder einer Aufgabe tragen Sie den Ordner mit den\n"
    "  Exportdateien unter „Ausführen in“ bzw. „Starten in“ ein.\n"
    "- Aus einer ZIP-Datei starten Sie es erst nach „Alle extrahieren…“, im\n"
    "  entpackten Ordner.\n";

constexpr std::string_view enter_prompt =
    "\nDrücken Sie die Eingabetaste, um dieses Fenster zu schließen.\n";

// A refusal's report, on standard error only: the run has not started, and
// nothing is written, log.txt least of all.
int refuse(std::string_view report) {
  (void)sys::write_stream(sys::Stream::Err, report);
  sys::hold_window(enter_prompt);
  return 1;
}

// The report of a run refused before it starts, which reads and writes
// nothing: for a command line whose first argument is `first_argument`, or
// for a start folder that is no folder of export files. Its first line is
// "Error: ...", German lines for the clerk follow.
std::string arguments_report(std::string_view first_argument) {
  return fmt::format(
      "Error: Arguments are not read: {}\n{}"
      "Es liest immer den Ordner, in dem es gestartet wird, mit allen Ordnern darunter,\n"
      "und nimmt keinen Ordner und keine Datei an: Ziehen Sie nichts auf das Programm.\n{}",
      first_argument, nothing_done, how_to_start);
}

std::string start_folder_report(std::string_view folder) {
  return fmt::format(
      "Error: Not started in a folder of export files: {}\n{}"
      "Es liest den Ordner, in dem es gestartet wird, mit allen Ordnern darunter. Dieser\n"
      "Ordner ist keiner mit Exportdateien, sondern einer des Systems, der Programme oder\n"
      "des Benutzerkontos.\n{}",
      folder, nothing_done, how_to_start);
}

}  // namespace

int program_main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  try {
    if (auto ready = sys::init_process(); !ready) {
      converter::internal_failure(fmt::format(
          "a standard stream is closed and the null device cannot take its place, so the "
          "first file opened would: {}",
          ready.error().display()));
    }
    // Refused before anything is read or written: a folder dropped onto the
    // program or a start in the wrong folder would otherwise be searched in
    // silence.
    if (auto arguments = sys::program_arguments(argc, argv); !arguments.empty()) {
      return refuse(arguments_report(arguments.front()));
    }
    sys::StartFolder start = sys::start_folder();
    sys::StartVerdict verdict = sys::judge_start_folder(start);
    if (verdict == sys::StartVerdict::Refuse) return refuse(start_folder_report(start.display));
    RunEnd end;
    auto result = run(start.display, verdict == sys::StartVerdict::Warn, end);
    if (!result) report(error_report(result.error()));
    // After the report, which a window that closes would take with it. A run
    // whose logging could not start has nothing to tell but the report.
    if (result || end.stopped) {
      show_run_end(end, enter_prompt);
    } else {
      sys::hold_window(enter_prompt);
    }
    return result ? 0 : 1;
  } catch (const converter::InternalFailure& failure) {
    report(fmt::format("thread 'main' failed at {}:\n{}\n", failure.place(), failure.what()));
  } catch (const std::exception& failure) {
    report(fmt::format("thread 'main' failed:\n{}\n", failure.what()));
  }
  return 101;
}

}  // namespace korvo_converter_datev_lohn_und_gehalt
