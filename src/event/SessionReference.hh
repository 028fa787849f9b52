#ifndef KELM_EVENT_SESSIONREFERENCE_HH
#define KELM_EVENT_SESSIONREFERENCE_HH

#include "TObject.h"
#include "TRef.h"

namespace KELM {

/** Points `reference` at `object` (or at nothing, for null) exactly as
 *  TRef's assignment does: the object gets its number in the session's
 *  process ID (the bits kIsReferenced and kMustCleanup, and its unique ID)
 *  and is put into that process ID's table, and the reference holds the
 *  number and the process ID; a file written from either reads back the
 *  same.
 *
 *  Unlike TRef's assignment, the numbers of objects deleted are given
 *  again, so that the session's table stays as large as the objects alive
 *  at once need rather than growing with every object ever referenced (a
 *  file's entries then reuse numbers, as ROOT advises for references in
 *  trees). A reference left to a deleted object may therefore find a later
 *  object given the same number; a reference is kept no longer than the
 *  objects it is read with.
 *
 *  TRef's own assignment first asks ROOT for the object's class, and
 *  putting the object into the table asks whether ROOT runs implicitly
 *  multi-threaded: each starts ROOT's interpreter, seconds of start-up for
 *  a program that seeds JSON into JSON. This does neither (our classes all
 *  keep their TObject streamer, which is what the class is asked for). The
 *  rare cases it does not cover, an object with a UUID and a session whose
 *  numbers have run out, are left to TRef's assignment.
 *
 *  Like TRef's assignment, not safe from several threads at once. */
void PointReference(TRef& reference, TObject* object);

}  // namespace KELM

#endif
