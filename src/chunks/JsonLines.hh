#ifndef KELM_CHUNKS_JSONLINES_HH
#define KELM_CHUNKS_JSONLINES_HH

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace KELM {

/** One spill of a JSON lines input, as kelm-seed takes it: every line that
 *  is not blank (only spaces, tabs, line feeds, carriage returns, form
 *  feeds and vertical tabs) is a spill, its text stripped of such blanks
 *  at both ends. A line above the maximum spill size (its end of line not
 *  counted) is not read: only its length and the run and spill numbers
 *  its text gives are kept (see SpillNumberScanner). */
struct JsonLine {
  /** The number of the line in its input, the first line being 1. */
  long number = 0;
  /** The spill's text; empty for an oversized line. Valid only while the
   *  reader calls the one it hands the line to. */
  std::string_view text;
  bool oversized = false;
  /** An oversized line's bytes, its end of line not counted, and the
   *  maximum spill size it is above. */
  std::size_t length = 0;
  std::size_t limit = 0;
  std::optional<int> run_number;
  std::optional<int> spill_number;
};

/** Hands each spill of `text`, consecutive lines of an input whose first
 *  line is line `first_line`, to `take`, in order. */
void ReadJsonLines(std::string_view text, long first_line, std::size_t max_spill_size,
                   const std::function<void(const JsonLine&)>& take);

/** Hands each spill of the lines of the file `path` that start in the byte
 *  range [begin, end) to `take`, in order; a line that starts in the range
 *  is read to its end, beyond the range if need be, and a line that starts
 *  before it belongs to the range before. `first_line` is the number of
 *  the line that byte `begin` is in: one more than the line feeds before
 *  it. Oversized lines are not read into memory. Throws
 *  Exceptions::Exception ("cannot read PATH: CAUSE") when the file cannot
 *  be opened or read. */
void ReadJsonLinesOfFile(const std::string& path, std::uint64_t begin, std::uint64_t end, long first_line,
                         std::size_t max_spill_size, const std::function<void(const JsonLine&)>& take);

/** The lines of a file that start in a range of its bytes: they are in
 *  bytes `start` to `stop` - 1, and there are `lines` of them. */
struct LineSpan {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  std::uint64_t lines = 0;
};

/** The LineSpan of the lines of the file `path`, `end` bytes long, that
 *  start in bytes [begin, stop): a line belongs to the range its first byte
 *  is in, so that the ranges of a file cut anywhere give each of its lines
 *  once, the last line of the file counted when no line feed ends it. The
 *  file is read `block` bytes at a time: those lines, from the byte before
 *  them, and at most a block more. Throws std::system_error (the errno of
 *  the failure) when the file cannot be opened or read. */
LineSpan FindLinesOfFile(const std::string& path, std::uint64_t begin, std::uint64_t stop, std::uint64_t end,
                         std::size_t block);

}  // namespace KELM

#endif
