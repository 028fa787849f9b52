#ifndef KELM_ROOTIO_IMAGEFILE_HH
#define KELM_ROOTIO_IMAGEFILE_HH

#include <string>

#include "TObject.h"

namespace KELM {

/** Saves `object` (a canvas, say) by its SaveAs to the image file `path`,
 *  in the format its suffix names. ROOT's notices are dropped meanwhile and
 *  its errors captured: throws Exceptions::Exception, whose message is the
 *  cause in one line, if ROOT reported one. ROOT does not report every
 *  failed write (the image library leaves some unchecked), so a caller that
 *  needs the whole file checks what was written. */
void SaveImage(const TObject& object, const std::string& path);

}  // namespace KELM

#endif
