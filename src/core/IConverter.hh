#ifndef KELM_CORE_ICONVERTER_HH
#define KELM_CORE_ICONVERTER_HH

namespace KELM {

/** Interface of every converter from In to Out. A converter never modifies,
 *  releases or keeps its input, and returns a new object owned by the caller. */
template <typename In, typename Out>
class IConverter {
 public:
  virtual ~IConverter() = default;
  /** Same as `convert(input)`. */
  virtual Out* operator()(const In* input) const = 0;
  /** Converts `input` into a new object that the caller owns. */
  virtual Out* convert(const In* input) const = 0;
};

}  // namespace KELM

#endif
