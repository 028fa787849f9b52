/*
 * Defines the constructor and process of the map template, then includes its other member
 * definitions, which need MapBase declared first.
 */
#ifndef KELM_FRAMEWORK_MAPBASE_INL_HH
#define KELM_FRAMEWORK_MAPBASE_INL_HH

namespace KELM {

template <typename T>
MapBase<T>::MapBase(const std::string& class_name) : ModuleBase(class_name) {}

template <typename T>
void MapBase<T>::process(T* data) const {
  _process(data);
}

}  // namespace KELM

#include "framework/MapBaseHandleException-inl.hh"
#include "framework/MapBaseProcessPyObj-inl.hh"

#endif
