/*
 * Holds the installed logger and the level limit in two separate atomics, and formats a message
 * only once a logger is found to take it.
 */
#include "log/log.h"

namespace converter::log {

std::atomic<int> max_level{static_cast<int>(Level::Off)};

namespace {
std::atomic<Logger*> installed{nullptr};
}

void set_logger(Logger* logger, Level level) {
  installed.store(logger, std::memory_order_release);
  max_level.store(logger ? static_cast<int>(level) : 0, std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, std::string_view file, int line,
              fmt::string_view format, fmt::format_args args) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (!logger) return;
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  // The record's message points into the local buffer, so it is valid only during this call.
  logger->log(Record{level, target, file, line, std::string_view(message.data(), message.size())});
}

}  // namespace converter::log
