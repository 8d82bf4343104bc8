// Log records: what every module emits for the user. A record has a level, a
// target (the emitting module's path) and a message; the installed logger
// turns it into lines. A record above the maximum level costs one comparison.
//
// Emit with LOG_INFO("Reading file {}", name); the target is the name
// `log_target` visible at the call, which each namespace defines.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace converter::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

// Receives every record that passes the maximum level.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
};

// Off until a logger is installed.
extern std::atomic<int> max_level;

inline bool enabled(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

// Installs `logger` (not owned; nullptr uninstalls) and sets the maximum level.
void set_logger(Logger* logger, Level level);

// Formats the message and hands the record to the installed logger.
void dispatch(Level level, std::string_view target, std::string_view file, int line,
              fmt::string_view format, fmt::format_args args);

template <typename... Args>
void emit(Level level, std::string_view target, std::string_view file, int line,
          fmt::format_string<Args...> format, Args&&... args) {
  dispatch(level, target, file, line, format, fmt::make_format_args(args...));
}

}  // namespace converter::log

#define CONVERTER_LOG(level, ...)                                                  \
  do {                                                                             \
    if (::converter::log::enabled(level))                                          \
      ::converter::log::emit(level, log_target, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(...) CONVERTER_LOG(::converter::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) CONVERTER_LOG(::converter::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) CONVERTER_LOG(::converter::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) CONVERTER_LOG(::converter::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) CONVERTER_LOG(::converter::log::Level::Trace, __VA_ARGS__)
