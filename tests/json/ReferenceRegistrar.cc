// A module loaded the way Python loads an extension module (dlopen with
// RTLD_LOCAL), which registers objects through its own instantiation of the
// reference manager's table templates: the reference tests check that the
// library's resolvers see what it registered.
#include <string>

#include "TObject.h"

#include "json/RefManager.hh"

extern "C" {

/** Registers `object` under `address` in the TObject table. */
void kelm_test_register_reference(const char* address, TObject* object);

/** The object under `address` in the TObject table, or null. */
TObject* kelm_test_registered_reference(const char* address);

void kelm_test_register_reference(const char* address, TObject* object) {
  KELM::ReferenceResolver::JsonToCpp::RefManager::GetInstance().SetPointerAsValue<TObject>(address, object);
}

TObject* kelm_test_registered_reference(const char* address) {
  return KELM::ReferenceResolver::JsonToCpp::RefManager::GetInstance().GetPointerAsValue<TObject>(address);
}
}
