// Decode errors: from a DecodeError to the Python exception that loads, loadb
// and Fragment raise, with the "at input location {}" note.
#include <cstdio>

#include "de/decoder.hpp"

namespace tavrik {
namespace {

// Messages of the payload-free kinds, indexed by DecodeErrorKind.
const char* const kMessages[] = {
    "unexpected EOF",                         // UnexpectedEof
    "expected EOF",                           // ExpectedEof
    nullptr,                                  // ExpectedLiteral: formatted with its literal
    "expected list item",                     // ExpectedListItem
    "expected map item",                      // ExpectedMapItem
    "expected a decimal digit",               // ExpectedDigit
    "expected a JSON value",                  // ExpectedValue
    "invalid UTF-8 encoding",                 // InvalidUtf8
    "invalid string escape sequence",         // InvalidEscape
    "invalid number",                         // InvalidNumber
    "unescaped control character in string",  // UnescapedControl
    "depth limit exceeded",                   // DepthLimitExceeded
    nullptr,                                  // SinkError: the payload's own
};
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == size_t(DecodeErrorKind::SinkError) + 1);

InternedName add_note_name{"add_note"};

// The validation sink's failure as a UnicodeDecodeError over the string's
// content, whose reason is the message (new reference).
PyRef utf8_exception(const DecodeError& error) {
  const Utf8Failure& f = error.utf8;
  char message[96];
  if (f.error_len) {
    std::snprintf(message, sizeof message, "invalid utf-8 sequence of %u bytes from index %zu", unsigned(f.error_len),
                  f.valid_up_to);
  } else {
    std::snprintf(message, sizeof message, "incomplete utf-8 byte sequence from index %zu", f.valid_up_to);
  }
  PyObject* content = error.content.get();
  Py_ssize_t length = PyBytes_GET_SIZE(content);
  Py_ssize_t start = static_cast<Py_ssize_t>(f.valid_up_to);
  Py_ssize_t end = f.error_len ? start + f.error_len : length;
  return PyRef::steal(
      must(PyUnicodeDecodeError_Create("utf-8", PyBytes_AS_STRING(content), length, start, end, message)));
}

// Appends the location note through the exception's own add_note; a failing
// call is dropped without a trace.
void add_location_note(PyObject* exception, size_t position) {
  PyRef note = PyRef::steal(must(PyUnicode_FromFormat("at input location %zu", position)));
  PyObject* result = PyObject_CallMethodOneArg(exception, add_note_name.get(), note.get());
  if (result) {
    Py_DECREF(result);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

bool fail_with_pending(DecodeError& err) {
  err.kind = DecodeErrorKind::SinkError;
  err.exception = Error::fetch();
  return false;
}

Error to_exception(DecodeError&& error, size_t position) {
  PyRef exception;
  switch (error.kind) {
    case DecodeErrorKind::SinkError:
      exception = error.exception.is_error() ? std::move(error.exception).into_instance() : utf8_exception(error);
      break;
    case DecodeErrorKind::ExpectedLiteral:
      exception =
          Error::deferred(PyExc_ValueError, PyRef::steal(must(PyUnicode_FromFormat("expected \"%s\"", error.literal))))
              .into_instance();
      break;
    default:
      exception = Error::deferred(PyExc_ValueError, kMessages[size_t(error.kind)]).into_instance();
      break;
  }
  add_location_note(exception.get(), position);
  return Error::from_instance(std::move(exception));
}

}  // namespace tavrik
