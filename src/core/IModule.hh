#ifndef KELM_CORE_IMODULE_HH
#define KELM_CORE_IMODULE_HH

#include <string>

namespace KELM {

/** Interface of every processing module: configured once by `birth`,
 *  finished by `death`. */
class IModule {
 public:
  virtual ~IModule() = default;
  /** Configures the module from a JSON configuration text. */
  virtual void birth(const std::string& config) = 0;
  /** Ends the run. */
  virtual void death() = 0;
};

}  // namespace KELM

#endif
