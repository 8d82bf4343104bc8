/*
 * Answers what a reader or writer failure means by the variant's alternative held; the pointer
 * from cause() points into the error itself and is valid only while that lives.
 */
#include "formats/format_error.h"
#include "sys/io_error.h"

namespace converter::formats {

std::string_view FormatError::display() const {
  if (std::holds_alternative<InvalidHeader>(kind_)) {
    return "Header is invalid; it must be of the format "
           "Beraternummer;Mandantennummer;Abrechnungszeitraum (Example: 123;048274;11/2023)";
  }
  if (std::holds_alternative<EmptyFile>(kind_)) return "File is empty";
  return "IoError occurred";
}

const sys::IoError* FormatError::cause() const {
  if (auto* io = std::get_if<IoError>(&kind_)) return &io->error;
  return nullptr;
}

}  // namespace converter::formats
