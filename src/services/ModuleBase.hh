#ifndef KELM_SERVICES_MODULEBASE_HH
#define KELM_SERVICES_MODULEBASE_HH

#include <string>

#include "core/IModule.hh"

namespace KELM {

/** Module base class: holds the module's class name and runs the hooks
 *  `_birth` and `_death` behind `birth` and `death`. */
class ModuleBase : public virtual IModule {
 public:
  explicit ModuleBase(const std::string& class_name);
  ~ModuleBase() override;

  /** Runs `_birth(config)`; exceptions pass through. */
  void birth(const std::string& config) override;
  /** Runs `_death()`; exceptions pass through. */
  void death() override;

  /** The class name given to the constructor. */
  const std::string& GetClassName() const { return _classname; }

 protected:
  virtual void _birth(const std::string& config) = 0;
  virtual void _death() = 0;

  std::string _classname;
};

}  // namespace KELM

#endif
