// The module object, its initialisation and the four function entry points.
#include <atomic>
#include <cstring>

#include "buffer/buffer.hpp"
#include "core/args.hpp"
#include "core/once.hpp"
#include "de/de.hpp"
#include "fragment/fragment.hpp"
#include "ser/ser.hpp"

namespace tavrik {
namespace {

// ---- dumps / dumpb ----------------------------------------------------------

constexpr SignatureSpec kDumpsSpec{"dumps", nullptr, "value", {{"object_hook"}, {"check_circular"}}};
// The order of the names in a spec fixes where dump and load find the arguments: the value or json
// is slot[0], object_hook slot[1], and check_circular or depth_limit slot[2]. Reordering the
// keywords here needs the same change in those two functions.
constexpr SignatureSpec kDumpbSpec{"dumpb", nullptr, "value", {{"object_hook"}, {"check_circular"}}};
constexpr SignatureSpec kLoadsSpec{"loads", nullptr, "json", {{"object_hook"}, {"depth_limit"}}};
constexpr SignatureSpec kLoadbSpec{"loadb", nullptr, "json", {{"object_hook"}, {"depth_limit"}}};

enum class Output { Str, Bytes };

// Binds and checks the arguments, encodes, and makes the result object.
Expected<PyRef> dump(const SignatureSpec& sig, Output output, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  BoundArgs bound;
  if (Error e = bind_arguments(sig, args, nargs, kwnames, bound); e.is_error()) return e;
  // The slot is handed over without a null test, so extract_hook also decides what an omitted
  // object_hook means. Its result is a raw pointer that is never released here.
  Expected<PyObject*> hook = extract_hook(bound.slot[1]);
  if (!hook.ok()) return wrap_argument_error("object_hook", std::move(hook.error()));
  bool check_circular = true;
  // An empty slot means the keyword was omitted and the default of true stands; whatever was
  // passed goes through extract_bool.
  if (bound.slot[2]) {
    Expected<bool> flag = extract_bool(bound.slot[2]);
    if (!flag.ok()) return wrap_argument_error("check_circular", std::move(flag.error()));
    check_circular = flag.value();
  }
  return encode_json(bound.slot[0], hook.value(), check_circular,
                     output == Output::Str ? ResultKind::Str : ResultKind::Bytes);
}

// Serves both loads and loadb, which differ only in the spec they bind with. Checks run in order
// and the first failure is returned, so a bad object_hook is reported before a bad depth_limit,
// and decoding starts only once both are accepted.
Expected<PyRef> load(const SignatureSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArgs bound;
  if (Error e = bind_arguments(sig, args, nargs, kwnames, bound); e.is_error()) return e;
  Expected<PyObject*> hook = extract_hook(bound.slot[1]);
  if (!hook.ok()) return wrap_argument_error("object_hook", std::move(hook.error()));
  Expected<size_t> depth_limit = extract_depth_limit(bound.slot[2]);
  if (!depth_limit.ok()) return wrap_argument_error("depth_limit", std::move(depth_limit.error()));
  return decode_json(bound.slot[0], hook.value(), depth_limit.value());
}

// The one place where an entry point's outcome becomes a return or a raise.
PyObject* finish(Expected<PyRef> result) {
  // release() gives the caller the reference that the PyRef owned, as CPython expects of a
  // function's result.
  if (result.ok()) return result.value().release();
  std::move(result.error()).raise();
  return nullptr;
}

PyObject* dumps_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finish(dump(kDumpsSpec, Output::Str, args, nargs, kwnames));
}
PyObject* dumpb_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finish(dump(kDumpbSpec, Output::Bytes, args, nargs, kwnames));
}
PyObject* loads_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finish(load(kLoadsSpec, args, nargs, kwnames));
}
PyObject* loadb_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finish(load(kLoadbSpec, args, nargs, kwnames));
}

#define DUMP_DOC_BODY                                                                    \
  "Supported types: None, bool, str, int (of any size), finite float, list and tuple,\n" \
  "dict with str, bool, int or None (written as \"null\") keys, and tavrik.Fragment,\n"  \
  "whose contents are emitted directly.\n"                                               \
  "\n"                                                                                   \
  "Values of other types, and non-finite floats, raise ValueError. object_hook may be\n" \
  "a function that converts an unsupported value into one that can be serialized;\n"     \
  "it is called with the value and its result is written in the value's place.\n"        \
  "\n"                                                                                   \
  "check_circular (default True) turns a self-referencing structure into a\n"            \
  "ValueError. With it disabled a cycle is not detected and serialization never\n"       \
  "finishes. A heap-based stack allows arbitrarily deep structures, and enabling\n"      \
  "the check costs no measurable speed.\n"

#define LOAD_DOC_BODY                                                               \
  "Deserialize a JSON-encoded value.\n"                                             \
  "\n"                                                                              \
  "json may be bytes or str; bytes are cheaper, as a str is UTF-8 encoded first.\n" \
  "\n"                                                                              \
  "object_hook is called with each fully decoded dict, and its return value\n"      \
  "replaces the dict.\n"                                                            \
  "\n"                                                                              \
  "depth_limit bounds the nesting depth; an error is raised as soon as it is\n"     \
  "exceeded. Deep input cannot overflow the stack, because tavrik uses a\n"         \
  "heap-based stack, but very deep input still costs much time and memory, which\n" \
  "hostile input can exploit.\n"

// With these two flags CPython calls an entry point with a plain array: nargs positional values,
// followed by the values of the keywords that kwnames lists.
constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each function object made from an entry keeps a pointer to it, so the table must have static
// storage. init_module walks it with a range for, which is why it has no null entry at the end.
// The part of a doc string before "--" is what CPython exposes as __text_signature__.
PyMethodDef kFunctions[] = {
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads_entry)), kFastcall,
     "loads(json, *, object_hook=None, depth_limit=None)\n--\n\n" LOAD_DOC_BODY},
    {"loadb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loadb_entry)), kFastcall,
     "loadb(json, *, object_hook=None, depth_limit=None)\n--\n\n" LOAD_DOC_BODY},
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps_entry)), kFastcall,
     "dumps(value, *, object_hook=None, check_circular=True)\n--\n\n"
     "Serialize a value into a JSON `str`.\n\n" DUMP_DOC_BODY},
    {"dumpb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumpb_entry)), kFastcall,
     "dumpb(value, *, object_hook=None, check_circular=True)\n--\n\n"
     "Serialize a value into a UTF-8 encoded JSON `bytes`.\n\n" DUMP_DOC_BODY},
};

// The method table is null because init_module adds the functions itself, which also fills
// __all__. Without slots this is single-phase initialisation: PyInit_tavrik returns the finished
// module, not the definition.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "tavrik", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---- Module creation --------------------------------------------------------

// Appends `name` to the module's __all__ (creating it if absent) and sets the
// attribute. Steals `value`.
bool add_name(PyObject* module, PyObject* name, PyObject* value) {
  static InternedName all_name{"__all__"};
  // Taken over before anything can fail, so that every early return below still releases the
  // value.
  PyRef owned = PyRef::steal(value);
  PyRef all = PyRef::steal(PyObject_GetAttr(module, all_name.get()));
  if (!all) {
    // Only a missing __all__ is made good with a new list; any other error stays set and is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(must(PyList_New(0)));
    if (PyObject_SetAttr(module, all_name.get(), all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  if (PyList_Append(all.get(), name) < 0) return false;
  return PyObject_SetAttr(module, name, owned.get()) == 0;
}

bool init_module(PyObject* module) {
  static InternedName name_attr{"__name__"};
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& def : kFunctions) {
    // The module becomes the function's self, and its name the function's __module__. No defining
    // class is given, as none of the functions uses METH_METHOD.
    PyRef func = PyRef::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!func) return false;
    // The name is read back from the function object, so the attribute and the __all__ entry match
    // its own __name__.
    PyRef name = PyRef::steal(PyObject_GetAttr(func.get(), name_attr.get()));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
      return false;
    }
    if (!add_name(module, name.get(), func.release())) return false;
  }
  PyTypeObject* fragment = fragment_type();
  if (!fragment) return false;
  PyRef fragment_name = PyRef::steal(must(PyUnicode_FromString("Fragment")));
  // fragment_type gives a borrowed reference and add_name steals one, hence the new reference.
  return add_name(module, fragment_name.get(), Py_NewRef(reinterpret_cast<PyObject*>(fragment)));
}

PyObject* create_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&kModuleDef, 1013));
  // When initialisation fails, the PyRef drops the partly filled module and the exception already
  // set reaches the importer.
  if (!module || !init_module(module.get())) return nullptr;
  return module.release();  // kept for the life of the process
}

OnceCell<PyObject> the_module;
// Id of the interpreter that first imported the module, or -1 before that. It is never reset.
std::atomic<int64_t> owner_interpreter{-1};

}  // namespace
}  // namespace tavrik

PyMODINIT_FUNC PyInit_tavrik() {
  using namespace tavrik;
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
  if (id < 0) {
    // A null return needs an exception, but one that is already set is kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  int64_t expected = -1;
  // The first import, say in interpreter 0, swaps -1 for 0. A repeat there fails the exchange,
  // which loads 0 into `expected`; that equals `id`, so it goes on. In interpreter 1 `expected`
  // also becomes 0, which differs from 1, and the import is refused.
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tavrik does not support subinterpreters: it is already loaded in another interpreter");
    return nullptr;
  }
  // Reached only in the owning interpreter, since the module and its objects must not be shared
  // with another.
  PyObject* module = the_module.get(create_module);
  // The cell keeps its own reference and the importer gets a new one; a null module passes through
  // as the failure result.
  return Py_XNewRef(module);
}
