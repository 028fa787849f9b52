#include "chunks/JsonLines.hh"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "chunks/SpillNumbers.hh"
#include "core/Exception.hh"

namespace KELM {

namespace {

const char* const kLocation = "ReadJsonLinesOfFile";
// The blocks a file is read in.
constexpr std::size_t kReadBlock = std::size_t(1) << 20;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view stripped(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A line that is not read: its length and numbers, gathered piece by piece.
class OversizedLine {
 public:
  void Add(std::string_view piece) {
    _length += piece.size();
    _numbers.Scan(piece);
  }

  JsonLine Line(long number, std::size_t limit) const {
    JsonLine line;
    line.number = number;
    line.oversized = true;
    line.length = _length;
    line.limit = limit;
    line.run_number = _numbers.RunNumber();
    line.spill_number = _numbers.SpillNumber();
    return line;
  }

 private:
  std::size_t _length = 0;
  SpillNumberScanner _numbers;
};

// Hands one complete line (without its end of line) to `take`, unless blank.
void take_line(std::string_view content, long number, std::size_t max_spill_size,
               const std::function<void(const JsonLine&)>& take) {
  if (content.size() > max_spill_size) {
    OversizedLine oversized;
    oversized.Add(content);
    take(oversized.Line(number, max_spill_size));
    return;
  }
  const std::string_view text = stripped(content);
  if (text.empty()) return;
  JsonLine line;
  line.number = number;
  line.text = text;
  take(line);
}

[[noreturn]] void fail_to_read(const std::string& path, int error) {
  throw Exceptions::Exception(Exceptions::recoverable, "cannot read " + path + ": " + std::strerror(error), kLocation);
}

// A block of `size` bytes that stays with the thread from one use to the
// next, for the reader `Reader` (one of a kind at a time on a thread): a
// new block for every chunk would be new memory, zeroed and faulted in,
// for every chunk.
template <typename Reader>
char* thread_block(std::size_t size) {
  thread_local std::vector<char> block;
  if (block.size() < size) block.resize(size);
  return block.data();
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The lines of a file from a given offset, block by block.
class FileLines {
 public:
  FileLines(const std::string& path, std::uint64_t begin)
      : _path(path), _offset(begin), _block(thread_block<FileLines>(kReadBlock)) {
    _file.reset(std::fopen(path.c_str(), "rb"));
    if (!_file) fail_to_read(path, errno);
    // From the start, a file that cannot seek (a pipe) is read as well.
    if (begin > 0 && fseeko(_file.get(), static_cast<off_t>(begin), SEEK_SET) != 0) fail_to_read(path, errno);
  }

  // The byte offset of the next byte to be read.
  std::uint64_t Offset() const { return _offset; }

  // The next piece of the current line: up to its line feed (included) or
  // to the end of the block; empty at the end of the file.
  std::string_view NextPiece() {
    if (_position == _filled) {
      _filled = std::fread(_block, 1, kReadBlock, _file.get());
      _position = 0;
      if (_filled == 0) {
        if (std::ferror(_file.get())) fail_to_read(_path, errno ? errno : EIO);
        return {};
      }
    }
    const char* start = _block + _position;
    const void* feed = std::memchr(start, '\n', _filled - _position);
    const std::size_t size = feed ? static_cast<const char*>(feed) - start + 1 : _filled - _position;
    _position += size;
    _offset += size;
    return {start, size};
  }

 private:
  std::string _path;
  std::unique_ptr<std::FILE, FileCloser> _file;
  std::uint64_t _offset;
  char* _block;
  std::size_t _position = 0;
  std::size_t _filled = 0;
};

// A file read at given offsets, each read into one reused block.
class BlockReader {
 public:
  BlockReader(const std::string& path, std::size_t block)
      : _descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), _size(std::max<std::size_t>(block, 1)) {
    // Before the block is found, which may change errno.
    if (_descriptor < 0) throw std::system_error(errno, std::generic_category());
    _block = thread_block<BlockReader>(_size);
  }
  ~BlockReader() { ::close(_descriptor); }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Up to a block, and at most `most`, of the bytes from `offset` on; empty
  // at the end of the file.
  std::string_view Read(std::uint64_t offset, std::uint64_t most) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(_size, most));
    for (;;) {
      const ssize_t got = ::pread(_descriptor, _block, wanted, static_cast<off_t>(offset));
      if (got >= 0) return {_block, static_cast<std::size_t>(got)};
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
  }

 private:
  int _descriptor;
  std::size_t _size;
  char* _block = nullptr;
};

// Where the first line that starts at or after `offset` starts in a file of
// `end` bytes (`end` when none does).
std::uint64_t line_start(BlockReader& file, std::uint64_t offset, std::uint64_t end) {
  if (offset == 0 || offset >= end) return std::min(offset, end);
  std::uint64_t position = offset - 1;
  while (position < end) {
    const std::string_view block = file.Read(position, end - position);
    if (block.empty()) break;
    const std::size_t feed = block.find('\n');
    if (feed != std::string_view::npos) return position + feed + 1;
    position += block.size();
  }
  return end;
}

// The line feeds of `text`, found by memchr (which looks at many bytes at
// once): a line is longer than a vector.
std::uint64_t line_feeds(std::string_view text) {
  std::uint64_t feeds = 0;
  const char* const stop = text.data() + text.size();
  for (const char* at = text.data(); at < stop; ++at, ++feeds) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
    if (!at) break;
  }
  return feeds;
}

// The lines in bytes [start, stop) of a file of `end` bytes, which start
// and end where lines do: its line feeds, and the last line of the file
// when no line feed ends it.
std::uint64_t lines_in(BlockReader& file, std::uint64_t start, std::uint64_t stop, std::uint64_t end) {
  std::uint64_t feeds = 0;
  std::uint64_t position = start;
  bool ends_a_line = true;
  while (position < stop) {
    const std::string_view block = file.Read(position, stop - position);
    if (block.empty()) break;
    feeds += line_feeds(block);
    ends_a_line = block.back() == '\n';
    position += block.size();
  }
  return feeds + (stop == end && !ends_a_line);
}

bool ends_line(std::string_view piece) { return !piece.empty() && piece.back() == '\n'; }

std::string_view without_feed(std::string_view piece) {
  if (ends_line(piece)) piece.remove_suffix(1);
  return piece;
}

}  // namespace

void ReadJsonLines(std::string_view text, long first_line, std::size_t max_spill_size,
                   const std::function<void(const JsonLine&)>& take) {
  long number = first_line;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view content = text.substr(0, feed);
    take_line(content, number++, max_spill_size, take);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  }
}

void ReadJsonLinesOfFile(const std::string& path, std::uint64_t begin, std::uint64_t end, long first_line,
                         std::size_t max_spill_size, const std::function<void(const JsonLine&)>& take) {
  long number = first_line;
  // From the byte before the range: unless it ends a line, the line byte
  // `begin` is in started before the range and is the range before's.
  FileLines lines(path, begin > 0 ? begin - 1 : 0);
  if (begin > 0) {
    std::string_view piece = lines.NextPiece();
    if (piece.size() > 1 || !ends_line(piece)) {
      while (!piece.empty() && !ends_line(piece)) piece = lines.NextPiece();
      ++number;
    }
  }
  std::string line;
  while (lines.Offset() < end) {
    std::string_view piece = lines.NextPiece();
    if (piece.empty()) return;
    line.assign(without_feed(piece));
    while (!ends_line(piece) && line.size() <= max_spill_size) {
      piece = lines.NextPiece();
      if (piece.empty()) break;
      line.append(without_feed(piece));
    }
    if (line.size() <= max_spill_size) {
      take_line(line, number++, max_spill_size, take);
      continue;
    }
    // Too long to read: the rest of it is only scanned.
    OversizedLine oversized;
    oversized.Add(line);
    line.clear();
    while (!ends_line(piece)) {
      piece = lines.NextPiece();
      if (piece.empty()) break;
      oversized.Add(without_feed(piece));
    }
    take(oversized.Line(number++, max_spill_size));
  }
}

LineSpan FindLinesOfFile(const std::string& path, std::uint64_t begin, std::uint64_t stop, std::uint64_t end,
                         std::size_t block) {
  BlockReader file(path, block);
  LineSpan span;
  span.start = line_start(file, begin, end);
  span.stop = line_start(file, stop, end);
  span.lines = lines_in(file, span.start, span.stop, end);
  return span;
}

}  // namespace KELM
