// The Fragment class: a strong reference to bytes that already hold encoded
// JSON, checked by the decoder's validation mode unless validate=False.
#include "fragment/fragment.hpp"

#include <cstdint>

#include "core/args.hpp"
#include "core/once.hpp"
#include "de/de.hpp"

namespace tavrik {
namespace {

// Builds, checks and frees the Python object that carries already-encoded JSON. Construction binds
// the arguments, runs validate_json over the bytes unless told not to, and allocates the instance
// last, so rejected input never leaves a half-built object. fragment_new turns that outcome into a
// return or a raised exception, and fragment_dealloc drops the reference that construct handed
// over. The type itself sits in a shared cell filled by fragment_type, which must have run before
// is_fragment can recognise an instance.
struct FragmentObject {
  PyObject_HEAD
  PyObject* contents;  // strong reference to the bytes given to the constructor
};

// The order of the names fixes the slots that construct reads: 0 is bytes, 1 validate, 2
// depth_limit.
constexpr SignatureSpec kFragmentSpec{"__new__", "Fragment", "bytes", {{"validate"}, {"depth_limit"}}};

Expected<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  if (Error e = bind_arguments(kFragmentSpec, args, kwargs, bound); e.is_error()) return e;
  PyObject* bytes = bound.slot[0];
  if (!PyBytes_Check(bytes)) return wrap_argument_error("bytes", cast_error(bytes, &PyBytes_Type));
  // Owned from here on, so each error return below drops it; release() passes it to the object
  // once nothing more can fail.
  PyRef contents = PyRef::borrow(bytes);
  bool validate = true;
  if (bound.slot[1]) {
    Expected<bool> flag = extract_bool(bound.slot[1]);
    if (!flag.ok()) return wrap_argument_error("validate", std::move(flag.error()));
    validate = flag.value();
  }
  Expected<size_t> depth_limit = extract_depth_limit(bound.slot[2]);
  if (!depth_limit.ok()) return wrap_argument_error("depth_limit", std::move(depth_limit.error()));
  if (validate) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
    Error invalid = validate_json(data, static_cast<size_t>(PyBytes_GET_SIZE(bytes)), depth_limit.value());
    if (invalid.is_error()) return invalid;
  }
  allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* self = alloc(type, 0);
  if (!self) return Error::fetch();
  reinterpret_cast<FragmentObject*>(self)->contents = contents.release();
  return PyRef::steal(self);
}

PyObject* fragment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Expected<PyRef> result = construct(type, args, kwargs);
  if (result.ok()) return result.value().release();
  // tp_new must return null with an exception set, so the stored error is raised first.
  std::move(result.error()).raise();
  return nullptr;
}

void fragment_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Py_CLEAR accepts the null contents of an instance made without the constructor.
  Py_CLEAR(reinterpret_cast<FragmentObject*>(self)->contents);
  if (!type->tp_free) invariant_broken("Fragment type has no tp_free");
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, because tp_free
  // is still read from the type after the contents are gone.
  Py_DECREF(type);
}

const char kFragmentDoc[] =
    "Fragment(bytes, *, validate=True, depth_limit=None)\n--\n\n"
    "A JSON fragment, created from a `bytes` value that must contain an\n"
    "already-encoded JSON value.\n"
    "\n"
    "When a fragment is met during serialization its contents are emitted\n"
    "directly. This places one JSON-encoded value inside a structure to be\n"
    "serialized without the cost of decoding and re-encoding it.\n"
    "\n"
    "By default the value is validated, and an error is raised if it is not\n"
    "valid JSON; validate=False skips validation.\n"
    "\n"
    "depth_limit bounds how deep the structure may be when validation is\n"
    "enabled; an error is raised as soon as it is exceeded.\n";

PyType_Slot kFragmentSlots[] = {
    {Py_tp_doc, const_cast<char*>(kFragmentDoc)},
    {Py_tp_new, reinterpret_cast<void*>(fragment_new)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(fragment_dealloc)},
    {0, nullptr},
};

// Leaving out Py_TPFLAGS_BASETYPE forbids subclasses, which is what lets is_fragment compare the
// type pointer alone.
PyType_Spec kFragmentTypeSpec = {
    "builtins.Fragment", sizeof(FragmentObject), 0, Py_TPFLAGS_DEFAULT, kFragmentSlots,
};

OnceCell<PyTypeObject> the_type;

}  // namespace

PyTypeObject* fragment_type() {
  return the_type.get([] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kFragmentTypeSpec)); });
}

bool is_fragment(PyObject* obj) { return Py_TYPE(obj) == the_type.peek(); }

PyObject* fragment_contents(PyObject* fragment) { return reinterpret_cast<FragmentObject*>(fragment)->contents; }

}  // namespace tavrik
