/*
 * Holds the process's single table registry and empties its tables, which stay registered for the
 * next spill.
 */
#include "json/RefManager.hh"

namespace KELM {
namespace ReferenceResolver {
namespace JsonToCpp {

RefManager& RefManager::GetInstance() {
  static RefManager manager;
  return manager;
}

void RefManager::ClearAllTables() {
  for (PointerValueTable* table : registered_tables) table->ClearData();
}

}  // namespace JsonToCpp
}  // namespace ReferenceResolver
}  // namespace KELM
