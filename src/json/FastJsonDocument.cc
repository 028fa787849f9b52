#include "json/FastJsonDocument.hh"

#include <cstddef>

#include "json/JsonWrapper.hh"

namespace KELM {

namespace {

// A parser keeps the buffers of the largest text it has read. The thread's
// parser takes texts up to this size, so that one huge text does not hold
// its memory for the life of the thread.
constexpr std::size_t kRetainedTextSize = std::size_t(4) << 20;
// The buffers a thread's parser starts with; they grow on demand.
constexpr std::size_t kInitialTextSize = std::size_t(64) << 10;

// simdjson counts nesting as jsoncpp does: every value, scalars included,
// has a level (the root's is 1), and a value above the limit is refused.
std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t capacity) {
  auto parser = std::make_unique<simdjson::dom::parser>();
  if (parser->allocate(capacity, kJsonNestingLimit) != simdjson::SUCCESS) return nullptr;
  return parser;
}

simdjson::dom::parser* thread_parser() {
  thread_local const std::unique_ptr<simdjson::dom::parser> parser = new_parser(kInitialTextSize);
  // The analyzer takes new_parser's local for the owner it returns, and its
  // end for a delete of what this pointer holds.
  return parser.get();  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

}  // namespace

FastJsonDocument::FastJsonDocument(const std::string& text) {
  simdjson::dom::parser* parser = nullptr;
  if (text.size() <= kRetainedTextSize) {
    parser = thread_parser();
  } else {
    _own_parser = new_parser(text.size());
    parser = _own_parser.get();
  }
  // Without a parser (no memory for its buffers) the text is left to the
  // jsoncpp reader, as any text simdjson refuses.
  if (parser) _parsed = parser->parse(text).get(_root) == simdjson::SUCCESS;
}

}  // namespace KELM
