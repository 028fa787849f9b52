#include "event/SessionReference.hh"

#include <atomic>

#include "TObjArray.h"
#include "TProcessID.h"

namespace KELM {

namespace {

// The numbers of one process ID: below this, the next number fits the 24
// bits a unique ID gives it; a process ID above this index leaves no room
// for its own in the top 8 bits.
constexpr UInt_t kLastObjectNumber = 0xfffffe;
constexpr UInt_t kLastProcessIndex = 254;
constexpr UInt_t kObjectNumberMask = 0xffffff;
constexpr int kProcessIndexShift = 24;
// The size TProcessID gives its table when it makes it.
constexpr Int_t kInitialTableSize = 100;

// What TRef's and TProcessID's assignment change, reached as a class
// derived from each may reach their protected members.
struct ReferenceMembers : TRef {
  static constexpr TProcessID* TRef::*kProcess = &ReferenceMembers::fPID;
};

struct ProcessMembers : TProcessID {
  static TProcessID* Session() { return fgPID; }
  static std::atomic_uint& ObjectCount() { return fgNumber; }
  static constexpr ROOT::Internal::TAtomicPointer<TObjArray*> TProcessID::*kObjects = &ProcessMembers::fObjects;
};

// Can `object` be numbered here, as TProcessID::AssignID would number it?
bool numbered_here(const TObject* object) {
  const TProcessID* session = ProcessMembers::Session();
  return session && !object->TestBit(kHasUUID) && session->GetUniqueID() <= kLastProcessIndex &&
         ProcessMembers::ObjectCount() <= kLastObjectNumber;
}

// Is there an object at `number` in `table`? A deleted object leaves its
// place empty.
bool occupied(const TObjArray& table, UInt_t number) {
  const auto place = static_cast<Int_t>(number);
  return place < table.GetSize() && table.UncheckedAt(place) != nullptr;
}

// Gives the session's numbers so that those of deleted objects are given
// again: the session's table then grows no larger than the objects alive
// at once need, however many are numbered over a run (a spill's objects are
// deleted once it is written, but often after the next spill's are made).
//
// The session's count stays at the highest number given and alive, which
// is what ROOT's own numbering (TProcessID::AssignID) counts on: it numbers
// above it. Below it, a cursor sweeps the table for empty places; a sweep
// starts again from the bottom once the cursor has passed the count and
// at least half as many numbers as the count have been given since the
// last one, so sweeping costs at most two steps per number given.
class NumberReuse {
 public:
  // The number for an object new to the session's `table`.
  UInt_t Take(const TObjArray& table) {
    std::atomic_uint& count = ProcessMembers::ObjectCount();
    UInt_t top = count;
    while (top > 0 && !occupied(table, top)) --top;
    count = top;
    if (_cursor > top && _given_since_sweep >= top / 2) {
      _cursor = 1;
      _given_since_sweep = 0;
    }
    ++_given_since_sweep;
    while (_cursor <= top && occupied(table, _cursor)) ++_cursor;
    if (_cursor <= top) return _cursor++;
    _cursor = top + 2;
    return ++count;
  }

 private:
  UInt_t _cursor = 1;
  UInt_t _given_since_sweep = 0;
};

NumberReuse& session_numbers() {
  static NumberReuse numbers;
  return numbers;
}

// TProcessID::AssignID for an object not referenced yet: the next number of
// the session, in the object's unique ID and in the session's table.
void number_in_session(TObject* object) {
  TProcessID* session = ProcessMembers::Session();
  UInt_t number = object->GetUniqueID() & kObjectNumberMask;
  if (object == session->GetObjectWithID(number)) return;
  auto& objects = session->*ProcessMembers::kObjects;
  if (!static_cast<TObjArray*>(objects)) objects = new TObjArray(kInitialTableSize);
  TObjArray& table = *static_cast<TObjArray*>(objects);
  number = session_numbers().Take(table);
  object->SetBit(kIsReferenced);
  object->SetUniqueID((number & kObjectNumberMask) + (session->GetUniqueID() << kProcessIndexShift));
  table.AddAtAndExpand(object, static_cast<Int_t>(number));
  object->SetBit(kMustCleanup);
}

}  // namespace

void PointReference(TRef& reference, TObject* object) {
  if (!object || !numbered_here(object)) {
    reference = object;
    return;
  }
  if (!object->TestBit(kIsReferenced)) number_in_session(object);
  const UInt_t id = object->GetUniqueID();
  reference.*ReferenceMembers::kProcess = TProcessID::GetProcessWithUID(id, object);
  reference.ResetBit(kHasUUID);
  reference.SetUniqueID(id);
}

}  // namespace KELM
