#include "conversion/PyObjectWrapper.hh"

#include <Python.h>

#include <CPyCppyy/API.h>
#include <TClass.h>

#include <cstring>

#include "conversion/PyErrorPending.hh"
#include "conversion/PyReference.hh"
#include "conversion/PyText.hh"
#include "core/Exception.hh"

namespace KELM {
namespace PyObjectWrapper {

namespace {

const char kLocation[] = "PyObjectWrapper::lazy_unwrap";
const char kJsonCapsuleName[] = "JsonCpp";
const char kNotValid[] = "Could not parse PyObject as a valid data type";

// The classes whose proxies are unwrapped, in the order they are tried.
enum ProxyClass { kDataProxy, kJobHeaderProxy, kJobFooterProxy, kRunHeaderProxy, kRunFooterProxy, kImageProxy };
const char* const kProxyClassNames[] = {"KELM::Data",          "KELM::JobHeaderData", "KELM::JobFooterData",
                                        "KELM::RunHeaderData", "KELM::RunFooterData", "KELM::ImageData"};

[[noreturn]] void fail(const std::string& message) {
  throw Exceptions::Exception(Exceptions::recoverable, message, kLocation);
}

// Clears the Python error of a failed call, unless it is the user's
// (KeyboardInterrupt, MemoryError): that one stays set and throws.
void clear_python_error() {
  ThrowIfPyErrorMustPropagate();
  PyErr_Clear();
}

// One attempt of the proxy loop: an Exceptions::Exception counts as no
// match, anything else passes through.
template <typename T>
bool unwrap_if_class(PyObject* proxy, T** slot, const char* class_name) {
  try {
    unwrap_root_object_proxy<T>(proxy, slot, class_name);
  } catch (const Exceptions::Exception&) {
    return false;
  }
  return *slot != nullptr;
}

void unwrap_proxy(PyObject* proxy, Data** data, JobHeaderData** job_header, JobFooterData** job_footer,
                  RunHeaderData** run_header, RunFooterData** run_footer, ImageData** image) {
  if (unwrap_if_class(proxy, data, kProxyClassNames[kDataProxy])) return;
  if (unwrap_if_class(proxy, job_header, kProxyClassNames[kJobHeaderProxy])) return;
  if (unwrap_if_class(proxy, job_footer, kProxyClassNames[kJobFooterProxy])) return;
  if (unwrap_if_class(proxy, run_header, kProxyClassNames[kRunHeaderProxy])) return;
  if (unwrap_if_class(proxy, run_footer, kProxyClassNames[kRunFooterProxy])) return;
  unwrap_if_class(proxy, image, kProxyClassNames[kImageProxy]);
}

// Why unwrap_proxy took nothing from `proxy`, from what the bridge knows of
// it (no Class_Name call: that already failed or named no class of ours).
std::string why_proxy_not_unwrapped(PyObject* proxy) {
  for (const char* class_name : kProxyClassNames) {
    const HeldObject held = held_object_as(proxy, class_name);
    if (!held.is_class) continue;
    if (!held.address) return std::string("the ") + class_name + " proxy holds a null pointer";
    if (class_name == kProxyClassNames[kDataProxy]) {
      const std::string shared = SharedTrackPlace(*static_cast<const Data*>(held.address));
      if (!shared.empty()) {
        return "the spill of the " + std::string(class_name) +
               " proxy holds a track that another track list holds too (" + shared +
               "): a track belongs to one list of one event";
      }
    }
    return std::string("the proxy holds a ") + class_name + " but its Class_Name() did not answer \"" + class_name +
           "\"";
  }
  std::string accepted;
  for (const char* class_name : kProxyClassNames) {
    if (!accepted.empty()) accepted += ", ";
    accepted += class_name;
  }
  return "the proxy holds a " + root_object_proxy_class(proxy) + ", none of " + accepted;
}

// The characters of a `bytes` or `str` (or a subclass); a `str` that cannot
// be encoded as UTF-8 is no valid spill.
const char* text_of(PyObject* py_text) {
  const char* text = PyTextOf(py_text);
  if (!text) {
    clear_python_error();
    fail(kNotValid);
  }
  return text;
}

}  // namespace

void lazy_unwrap(PyObject* py_cpp, PyObject** dict, std::string** text, Json::Value** json, Data** data,
                 JobHeaderData** job_header, JobFooterData** job_footer, RunHeaderData** run_header,
                 RunFooterData** run_footer, ImageData** image) {
  if (*dict || *text || *json || *data || *job_header || *job_footer || *run_header || *run_footer || *image) {
    fail("return values not initialised to NULL");
  }
  if (!py_cpp) fail("py_cpp was NULL");

  if (is_root_object_proxy(py_cpp)) {
    unwrap_proxy(py_cpp, data, job_header, job_footer, run_header, run_footer, image);
    return;
  }
  if (PyCapsule_IsValid(py_cpp, kJsonCapsuleName)) {
    const auto* document = static_cast<const Json::Value*>(PyCapsule_GetPointer(py_cpp, kJsonCapsuleName));
    if (!document) {
      clear_python_error();
      fail("Could not parse JsonCpp capsule to Json::Value");
    }
    *json = new Json::Value(*document);
    return;
  }
  if (PyBytes_Check(py_cpp) || PyUnicode_Check(py_cpp)) {
    *text = new std::string(text_of(py_cpp));
    return;
  }
  if (PyDict_Check(py_cpp)) {
    // A failed copy is not reported here: the caller finds no slot filled.
    *dict = PyDict_Copy(py_cpp);
    if (!*dict) clear_python_error();
    return;
  }
  fail(kNotValid);
}

std::string why_not_unwrapped(PyObject* py_cpp) {
  if (is_root_object_proxy(py_cpp)) return why_proxy_not_unwrapped(py_cpp);
  if (PyDict_Check(py_cpp)) return "the dict could not be copied";
  return "the object holds no spill";
}

bool has_class_name(PyObject* proxy, const std::string& class_name) {
  PyReference name_object(PyObject_CallMethod(proxy, "Class_Name", nullptr));
  if (!name_object) {
    clear_python_error();
    fail("Class_Name method could not be called on ObjectProxy");
  }
  const char* name = nullptr;
  if (!PyArg_Parse(name_object.get(), "s", &name)) {
    clear_python_error();
    fail("Class_Name method did not return a string");
  }
  return std::strcmp(name, class_name.c_str()) == 0;
}

HeldObject held_object_as(PyObject* proxy, const std::string& class_name) {
  const HeldObject no_match{false, nullptr};
  const std::string held_class = root_object_proxy_class(proxy);
  if (held_class.empty()) return no_match;
  TClass* held = TClass::GetClass(held_class.c_str());
  TClass* wanted = TClass::GetClass(class_name.c_str());
  if (!held || !wanted) return no_match;
  char* object = static_cast<char*>(root_object_proxy_address(proxy));
  // 0 for the class itself, -1 for a class that does not derive from it;
  // the address serves virtual bases.
  const Int_t offset = held->GetBaseClassOffset(wanted, object);
  if (offset < 0) return no_match;
  return HeldObject{true, object ? object + offset : nullptr};
}

bool is_root_object_proxy(PyObject* py_object) { return CPyCppyy::Instance_Check(py_object); }

std::string root_object_proxy_class(PyObject* proxy) {
  std::string name = CPyCppyy::Instance_GetScopedFinalName(proxy);
  if (name.empty()) PyErr_Clear();
  return name;
}

void* root_object_proxy_address(PyObject* proxy) { return CPyCppyy::Instance_AsVoidPtr(proxy); }

PyObject* make_root_object_proxy(void* address, const std::string& class_name, bool python_owns) {
  return CPyCppyy::Instance_FromVoidPtr(address, class_name, python_owns);
}

PyObject* import_root_module() noexcept {
  PyReference root(PyImport_ImportModule("ROOT"));
  // The package sets up its C++ side on the first attribute read; the
  // bridge cannot make proxies before that.
  if (root && !PyReference(PyObject_GetAttrString(root.get(), "gInterpreter"))) root.reset();
  // The user's Ctrl-C stays set for the caller to pass on.
  if (!root && !PyErrorMustPropagate()) PyErr_Clear();
  return root.release();
}

}  // namespace PyObjectWrapper
}  // namespace KELM
