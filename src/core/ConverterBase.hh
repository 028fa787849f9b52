#ifndef KELM_CORE_CONVERTERBASE_HH
#define KELM_CORE_CONVERTERBASE_HH

#include <string>

#include "core/IConverter.hh"
#include "core/NullInputException.hh"

namespace KELM {

/** Base of every converter: holds the converter's name and refuses a null
 *  input under that name before the conversion proper (`_convert`) runs. */
template <typename In, typename Out>
class ConverterBase : public IConverter<In, Out> {
 public:
  explicit ConverterBase(const std::string& name) : _name(name) {}
  ~ConverterBase() override = default;

  /** Returns `convert(input)`, dispatched virtually. */
  Out* operator()(const In* input) const override { return convert(input); }

  /** Throws NullInputException(name) for a null input, else returns
   *  `_convert(input)`; whatever `_convert` throws passes through. */
  Out* convert(const In* input) const override {
    if (!input) throw NullInputException(_name);
    return _convert(input);
  }

 protected:
  /** The conversion proper; `input` is never null. */
  virtual Out* _convert(const In* input) const = 0;

 private:
  std::string _name;
};

}  // namespace KELM

#endif
