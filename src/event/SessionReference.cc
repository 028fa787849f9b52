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

// TProcessID::AssignID for an object not referenced yet: the next number of
// the session, in the object's unique ID and in the session's table.
void number_in_session(TObject* object) {
  TProcessID* session = ProcessMembers::Session();
  UInt_t number = object->GetUniqueID() & kObjectNumberMask;
  if (object == session->GetObjectWithID(number)) return;
  number = ++ProcessMembers::ObjectCount();
  object->SetBit(kIsReferenced);
  object->SetUniqueID((number & kObjectNumberMask) + (session->GetUniqueID() << kProcessIndexShift));
  auto& table = session->*ProcessMembers::kObjects;
  if (!static_cast<TObjArray*>(table)) table = new TObjArray(kInitialTableSize);
  static_cast<TObjArray*>(table)->AddAtAndExpand(object, static_cast<Int_t>(number));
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
