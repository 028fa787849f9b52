#include "services/Squeak.hh"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "core/Exception.hh"

namespace KELM {

namespace {

const char kLevelVariable[] = "KELM_LOG_LEVEL";

// The threshold the environment asks for, or warning.
Squeak::errorLevel threshold_from_environment() {
  const char* value = std::getenv(kLevelVariable);
  if (!value || !*value) return Squeak::warning;
  constexpr std::pair<std::string_view, Squeak::errorLevel> kNames[] = {{"debug", Squeak::debug},
                                                                        {"info", Squeak::info},
                                                                        {"warning", Squeak::warning},
                                                                        {"error", Squeak::error},
                                                                        {"fatal", Squeak::fatal}};
  for (const auto& [name, level] : kNames) {
    if (name == value) return level;
  }
  std::cerr << kLevelVariable << "=" << value << " is not one of debug, info, warning, error, fatal; "
            << "the log keeps warnings and errors\n";
  return Squeak::warning;
}

// Forwards everything written to it to the log at level info.
class LogForwardingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Squeak::mout(Squeak::info).put(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    Squeak::mout(Squeak::info).write(text, count);
    return count;
  }
  int sync() override {
    Squeak::mout(Squeak::info).flush();
    return 0;
  }
};

// The log on standard error: std::cerr's buffer, through a stream of its
// own. std::cerr itself is tied to std::cout, so each write to it flushes
// std::cout first; with std::cout diverted into the log, that flush would
// write to the log again, and so on without end.
// Never destroyed, as std::cerr is not: the log may be written to while the
// program's statics are being destroyed.
std::ostream& untied_standard_error() {
  static std::ostream* const stream = new std::ostream(nullptr);
  if (stream->rdbuf() != std::cerr.rdbuf()) {
    stream->rdbuf(std::cerr.rdbuf());
    stream->setf(std::ios::unitbuf);
  }
  return *stream;
}

struct LogState {
  Squeak::errorLevel threshold = threshold_from_environment();
  std::ostream* output = nullptr;  // null: standard error
  std::unique_ptr<std::ofstream> file;
  std::ostream dropped{nullptr};  // no buffer: every write is a no-op
  LogForwardingBuffer forward;
  std::streambuf* cout_buffer = nullptr;  // std::cout's own, while diverted
};

LogState& state() {
  static LogState log;
  return log;
}

// Where the log writes what passes the threshold.
std::ostream& output_of(LogState& log) { return log.output ? *log.output : untied_standard_error(); }

}  // namespace

std::ostream& Squeak::mout(errorLevel level) {
  LogState& log = state();
  if (level < log.threshold) return log.dropped;
  return output_of(log);
}

Squeak::errorLevel Squeak::threshold() { return state().threshold; }

void Squeak::setThreshold(errorLevel level) { state().threshold = level; }

void Squeak::setOutput(std::ostream* stream) {
  LogState& log = state();
  log.output = stream;
  log.file.reset();
}

void Squeak::setOutputFile(const std::string& path) {
  if (path.empty()) {
    setOutput(nullptr);
    return;
  }
  auto file = std::make_unique<std::ofstream>(path, std::ios::app);
  if (!*file) {
    throw Exceptions::Exception(Exceptions::recoverable, "Cannot open the log file " + path, "Squeak::setOutputFile");
  }
  LogState& log = state();
  log.output = file.get();
  log.file = std::move(file);
}

bool Squeak::flushOutput() {
  std::ostream& output = output_of(state());
  output.flush();
  return !output.fail();
}

void Squeak::divertStandardOutput(bool divert) {
  LogState& log = state();
  if (divert && !log.cout_buffer) {
    std::cout.flush();
    log.cout_buffer = std::cout.rdbuf(&log.forward);
  } else if (!divert && log.cout_buffer) {
    std::cout.rdbuf(log.cout_buffer);
    log.cout_buffer = nullptr;
  }
}

}  // namespace KELM
