#ifndef KELM_JSON_REFMANAGER_HH
#define KELM_JSON_REFMANAGER_HH

#include <map>
#include <set>
#include <string>

namespace KELM {
namespace ReferenceResolver {
namespace JsonToCpp {

/** Process-wide registry of the native objects made while a JSON spill is
 *  read, one table per pointee type, keyed by the objects' JSON addresses.
 *  Used by one thread at a time (the one reading a spill). */
class RefManager {
 public:
  /** Abstract table: lets the manager empty tables of any pointee type. */
  class PointerValueTable {
   public:
    virtual ~PointerValueTable() = default;
    /** Forgets every entry; never deletes the objects pointed to. */
    virtual void ClearData() = 0;
  };

  /** JSON address -> object made for it. Owns the keys, not the objects. */
  template <class T>
  class TypedPointerValueTable : public PointerValueTable {
   public:
    ~TypedPointerValueTable() override { ClearData(); }
    void ClearData() override { pointer_by_address.clear(); }

    std::map<std::string, T*> pointer_by_address;
  };

  /** The one manager of the process. */
  static RefManager& GetInstance();

  /** The one table for T (made on first use), registered in this manager. */
  template <class T>
  TypedPointerValueTable<T>* GetTypedPointerValueTable();

  /** The object registered under `json_address` in T's table, or null.
   *  Never adds an entry. */
  template <class T>
  T* GetPointerAsValue(std::string json_address);

  /** Registers `object` under `json_address` in T's table. */
  template <class T>
  void SetPointerAsValue(const std::string& json_address, T* object);

  /** Empties every registered table. */
  void ClearAllTables();

  /** Every table handed out through this manager; not owned. */
  std::set<PointerValueTable*> registered_tables;
};

template <class T>
RefManager::TypedPointerValueTable<T>* RefManager::GetTypedPointerValueTable() {
  static TypedPointerValueTable<T> table;
  registered_tables.insert(&table);
  return &table;
}

template <class T>
T* RefManager::GetPointerAsValue(std::string json_address) {
  const auto& entries = GetTypedPointerValueTable<T>()->pointer_by_address;
  const auto found = entries.find(json_address);
  return found == entries.end() ? nullptr : found->second;
}

template <class T>
void RefManager::SetPointerAsValue(const std::string& json_address, T* object) {
  GetTypedPointerValueTable<T>()->pointer_by_address[json_address] = object;
}

}  // namespace JsonToCpp
}  // namespace ReferenceResolver
}  // namespace KELM

#endif
