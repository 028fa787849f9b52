#include "services/Squeak.hh"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <utility>

#include "core/Exception.hh"

namespace KELM {

namespace {

const char kLevelVariable[] = "KELM_LOG_LEVEL";

// The levels by name, in the order of their values.
constexpr std::array<std::pair<std::string_view, Squeak::errorLevel>, 5> kLevels = {{{"debug", Squeak::debug},
                                                                                     {"info", Squeak::info},
                                                                                     {"warning", Squeak::warning},
                                                                                     {"error", Squeak::error},
                                                                                     {"fatal", Squeak::fatal}}};

// The threshold the environment asks for, or warning.
Squeak::errorLevel threshold_from_environment() {
  const char* value = std::getenv(kLevelVariable);
  if (!value || !*value) return Squeak::warning;
  for (const auto& [name, level] : kLevels) {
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
  std::mutex writing;                     // one record at a time on the output

  LogState() = default;
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;
  // std::cout outlives the log (it is flushed once more at exit), so it
  // must not be left writing into the forwarding buffer destroyed here.
  ~LogState() {
    if (cout_buffer) std::cout.rdbuf(cout_buffer);
  }
};

LogState& state() {
  static LogState log;
  return log;
}

// Where the log writes what passes the threshold.
std::ostream& output_of(LogState& log) { return log.output ? *log.output : untied_standard_error(); }

// The input origin of this thread's spill (Squeak::setOrigin).
struct Origin {
  bool set = false;
  std::string place;
  bool numbers_known = false;
  int run_number = 0;
  int spill_number = 0;
};

Origin& origin() {
  thread_local Origin current;
  return current;
}

// "FILE:LINE: run R spill S", as the tool's lines on standard error say it.
std::string origin_text(const Origin& spill) {
  if (!spill.numbers_known) return spill.place + ": run ? spill ?";
  return spill.place + ": run " + std::to_string(spill.run_number) + " spill " + std::to_string(spill.spill_number);
}

// The local time to the millisecond, ISO 8601 with the offset from UTC.
std::string local_time_text() {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millisecond = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[48];
  std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(millisecond), zone);
  return text;
}

// The what() of the exception being handled, or nothing outside a handler.
std::string message_in_flight() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& exc) {
    return exc.what();
  } catch (...) {
    return "";
  }
}

// Writes a finished record to the log's output in one piece: records of
// forked workers appending to one file stay whole. The output is written
// through its buffer, past the stream's tie. A failed write marks the
// stream bad.
void write_record(const std::string& record) {
  LogState& log = state();
  const std::lock_guard<std::mutex> lock(log.writing);
  std::ostream& output = output_of(log);
  std::streambuf* buffer = output.rdbuf();
  const auto size = static_cast<std::streamsize>(record.size());
  if (!buffer || buffer->sputn(record.data(), size) != size || buffer->pubsync() == -1) {
    output.setstate(std::ios::badbit);
  }
}

// The record of one level being written on this thread: its header is
// taken when its first character comes, its text gathered up to the end
// of a line (or a flush) and then written whole.
class RecordBuffer : public std::streambuf {
 public:
  explicit RecordBuffer(Squeak::errorLevel level) : _level(level) {}
  ~RecordBuffer() override { finish(); }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    append(&character, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    append(text, count);
    return count;
  }
  int sync() override {
    finish();
    return 0;
  }

 private:
  void append(const char* text, std::streamsize count) {
    if (count <= 0) return;
    if (!_begun) begin();
    _text.append(text, static_cast<std::size_t>(count));
    if (text[count - 1] == '\n') finish();
  }

  void begin() {
    _begun = true;
    _header = local_time_text() + " " + std::string(kLevels[_level].first);
    const Origin& spill = origin();
    if (spill.set) _header += " " + origin_text(spill);
    _message = message_in_flight();
  }

  // Writes the record: the header with its message, then the text that
  // follows. The record is taken out first, so that a record written
  // while this one is (by the output's own flushes) starts afresh.
  void finish() {
    if (!_begun) return;
    std::string header = std::move(_header);
    std::string message = std::move(_message);
    std::string text = std::move(_text);
    _begun = false;
    _header.clear();
    _message.clear();
    _text.clear();
    if (text.back() != '\n') text += '\n';
    if (message.empty()) {
      const auto end = text.find('\n');
      message = text.substr(0, end);
      text.erase(0, end + 1);
    }
    write_record(header + ": " + message + "\n" + text);
  }

  Squeak::errorLevel _level;
  bool _begun = false;
  std::string _header;
  std::string _message;
  std::string _text;
};

// A stream whose writes make records of one level.
class RecordStream {
 public:
  explicit RecordStream(Squeak::errorLevel level) : _buffer(level), _stream(&_buffer) {}
  std::ostream& stream() { return _stream; }

 private:
  RecordBuffer _buffer;
  std::ostream _stream;
};

// This thread's record stream of `level`: records written on several
// threads at once do not mix.
std::ostream& record_stream(Squeak::errorLevel level) {
  thread_local RecordStream streams[] = {RecordStream(Squeak::debug), RecordStream(Squeak::info),
                                         RecordStream(Squeak::warning), RecordStream(Squeak::error),
                                         RecordStream(Squeak::fatal)};
  return streams[level].stream();
}

}  // namespace

std::ostream& Squeak::mout(errorLevel level) {
  if (level < state().threshold) return state().dropped;
  return record_stream(level);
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

void Squeak::setOrigin(const std::string& place, int run_number, int spill_number) {
  origin() = Origin{true, place, true, run_number, spill_number};
}

void Squeak::setOrigin(const std::string& place) { origin() = Origin{true, place, false, 0, 0}; }

void Squeak::clearOrigin() { origin() = Origin{}; }

}  // namespace KELM
