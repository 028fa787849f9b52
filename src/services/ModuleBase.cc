/*
 * Passes birth and death straight to the derived class's hooks, keeping no record of which has
 * run.
 */
#include "services/ModuleBase.hh"

namespace KELM {

ModuleBase::ModuleBase(const std::string& class_name) : _classname(class_name) {}

ModuleBase::~ModuleBase() = default;

void ModuleBase::birth(const std::string& config) { _birth(config); }

void ModuleBase::death() { _death(); }

}  // namespace KELM
