#ifndef KELM_CHUNKS_SEEDEDCHUNK_HH
#define KELM_CHUNKS_SEEDEDCHUNK_HH

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chunks/ChunkSeeder.hh"
#include "json/JsonNonFinite.hh"
#include "rootio/SeedTable.hh"

namespace KELM {

/** Where the seeded spills of a chunk go, one after another. */
class SeededSpillOutput {
 public:
  virtual ~SeededSpillOutput() = default;
  /** Takes the next spill. */
  virtual void Take(std::unique_ptr<Data> data) = 0;
};

/** Drops every spill: a run that keeps only the digest. */
class DroppedSpills : public SeededSpillOutput {
 public:
  void Take(std::unique_ptr<Data>) override {}
};

/** Keeps the spills, in order, for a writer to take. */
class KeptSpills : public SeededSpillOutput {
 public:
  void Take(std::unique_ptr<Data> data) override { spills.push_back(std::move(data)); }

  std::vector<std::unique_ptr<Data>> spills;
};

/** The spills as JSON lines text: each spill's DataToJsonText and a line
 *  feed, non-finite numbers written as `non_finite` says, written straight
 *  at the end of `text`; counts the lines that hold a bare non-finite
 *  number.
 *
 *  `text` starts empty in the memory the last JsonLinesText of the thread
 *  left, or a text given back by RecycleJsonLinesText (up to
 *  kRetainedTextCapacity), so that the chunks a thread writes one after
 *  another grow into pages already mapped. */
class JsonLinesText : public SeededSpillOutput {
 public:
  explicit JsonLinesText(JsonNonFinite non_finite);
  ~JsonLinesText() override;
  JsonLinesText(const JsonLinesText&) = delete;
  JsonLinesText& operator=(const JsonLinesText&) = delete;

  void Take(std::unique_ptr<Data> data) override;

  /** The lines so far that hold a number written as a bare NaN, Infinity
   *  or -Infinity, which strict JSON readers refuse. */
  std::size_t BareNonFiniteLines() const { return _bare_non_finite_lines; }

  std::string text;

 private:
  JsonNonFinite _non_finite;
  std::size_t _bare_non_finite_lines = 0;
};

/** Gives the memory of `text`, a JsonLinesText's text that nothing reads
 *  any more, to the next JsonLinesText of this thread (the thread keeps
 *  the larger of it and what it has, up to kRetainedTextCapacity). */
void RecycleJsonLinesText(std::string text);

/** The spills as JSON lines, as JsonLinesText writes them, to a new file
 *  (created, or emptied) in blocks as they come. Throws
 *  Exceptions::Exception ("cannot write PATH: CAUSE") when the file cannot
 *  be opened, written or closed; Close must be called for the file to be
 *  complete. */
class JsonLinesFile : public SeededSpillOutput {
 public:
  JsonLinesFile(const std::string& path, JsonNonFinite non_finite);
  ~JsonLinesFile() override;
  JsonLinesFile(const JsonLinesFile&) = delete;
  JsonLinesFile& operator=(const JsonLinesFile&) = delete;

  void Take(std::unique_ptr<Data> data) override;
  /** Writes what is left and closes the file. */
  void Close();

  /** As JsonLinesText's. */
  std::size_t BareNonFiniteLines() const { return _lines.BareNonFiniteLines(); }

 private:
  // Writes the lines gathered so far to the file.
  void write_block();
  [[noreturn]] void fail(int error) const;

  std::string _path;
  JsonLinesText _lines;
  std::FILE* _file = nullptr;
};

/** What the run keeps of a seeded chunk besides its spills, in spill
 *  order: where each spill was read, whether its run and spill numbers are
 *  known, and the seed table of them all (the listing, the summary and the
 *  plot read it). */
struct ChunkDigest {
  /** Adds `spill`, read at `origin`, and hands its data to `output`. */
  void Add(const std::string& origin, SeededSpill spill, SeededSpillOutput& output);

  std::vector<std::string> origins;
  std::vector<bool> numbers_known;
  SeedTable table;
};

}  // namespace KELM

#endif
