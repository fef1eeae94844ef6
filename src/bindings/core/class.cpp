/*
 * Turns class descriptions into Python type objects on demand and keeps the list of cells that
 * registered themselves. get_type obtains the description once, refuses a faulty one, has
 * create_type build the type from slot, method and property tables, then computes the class
 * attributes and sets them on it. The cell holds the progress: description, type pointer, filled
 * flag and the threads now filling. require_type is the quick route for callers that expect the
 * type to exist.
 */
#include "bindings/core/class.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace nv::py {

namespace {

std::string attribute_text(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  // The text points into storage owned by the string object, so it must be copied into `out`
  // before the reference is dropped.
  const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, nullptr) : nullptr;
  std::string out = text != nullptr ? text : "<unknown>";
  // A string that cannot be encoded as UTF-8 leaves an error set; it is cleared so the fallback
  // text stands alone.
  PyErr_Clear();
  Py_DECREF(value);
  return out;
}

// Item access by integer index for classes that define __getitem__/__setitem__, so they also
// pass the interpreter's sequence test.
PyObject* sequence_item(PyObject* self, Py_ssize_t index) {
  PyObject* key = PyLong_FromSsize_t(index);
  if (key == nullptr) return nullptr;
  PyObject* result = PyObject_GetItem(self, key);
  Py_DECREF(key);
  return result;
}

int sequence_assign(PyObject* self, Py_ssize_t index, PyObject* value) {
  PyObject* key = PyLong_FromSsize_t(index);
  if (key == nullptr) return -1;
  // The interpreter uses this one slot for deletion too, passing a null value.
  int status = value != nullptr ? PyObject_SetItem(self, key, value) : PyObject_DelItem(self, key);
  Py_DECREF(key);
  return status;
}

// A function-local static is built on first use, so registrations made during static
// initialisation work whatever the order of the translation units.
std::vector<TypeCell*>& class_registry() {
  static std::vector<TypeCell*> cells;
  return cells;
}

// The property an alias reads through: one the class describes with a getter, not another alias.
const ClassDef::Property* aliased(const ClassDef& def, const std::string& of) {
  for (const auto& [name, p] : def.properties)
    if (name == of && !p.alias_of && p.get != nullptr) return &p;
  return nullptr;
}

// An alias of a property the class does not describe is the description's fault; empty if none.
std::string alias_fault(const ClassDef& def) {
  // An alias of an alias is refused as well: with `a` to `b` and `b` to `c`, `a` is reported even
  // if `c` has a getter.
  for (const auto& [name, p] : def.properties)
    if (p.alias_of && aliased(def, *p.alias_of) == nullptr)
      return fmt::format("`{}.{}` is an alias of `{}`, which the class does not describe", def.name, name, *p.alias_of);
  return {};
}

}  // namespace

// Finds or adds the entry, so a getter, setter and alias text given under one name meet in one
// property. Adding another name may move the vector's storage, so the reference must not be kept
// across calls.
ClassDef::Property& ClassDef::property(const char* name) {
  for (auto& [key, p] : properties)
    if (key == name) return p;
  properties.emplace_back(name, Property{});
  return properties.back().second;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* object = reinterpret_cast<PyObject*>(type);
  return raise(PyExc_TypeError, fmt::format("cannot create '{}.{}' instances", attribute_text(object, "__module__"),
                                            attribute_text(object, "__qualname__")));
}

int refuse_delete(const char*) {
  raise(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyTypeObject* create_type(ClassDef& def) {
  // Everything handed to the interpreter here lives as long as the type, i.e. the process.
  auto* slots = new std::vector<PyType_Slot>();
  if (def.has_doc && !def.doc.empty()) slots->push_back({Py_tp_doc, const_cast<char*>(def.doc.c_str())});
  bool has_subscript = false, has_assign = false;
  for (const auto& s : def.slots) {
    slots->push_back(s);
    has_subscript |= s.slot == Py_mp_subscript;
    has_assign |= s.slot == Py_mp_ass_subscript;
  }
  if (!def.methods.empty()) {
    // One extra, zeroed entry ends the table for the interpreter: three methods give an array of
    // four.
    auto* table = new PyMethodDef[def.methods.size() + 1]();
    std::copy(def.methods.begin(), def.methods.end(), table);
    slots->push_back({Py_tp_methods, table});
  }
  if (!def.properties.empty()) {
    auto* table = new PyGetSetDef[def.properties.size() + 1]();
    for (std::size_t i = 0; i < def.properties.size(); ++i) {
      const auto& [name, p] = def.properties[i];
      // An alias keeps its own name and docstring but borrows both accessors. The lookup cannot
      // give null here because get_type rejects descriptions with an alias_fault before calling
      // create_type.
      const ClassDef::Property* source = p.alias_of ? aliased(def, *p.alias_of) : &p;
      table[i].name = name.c_str();
      table[i].get = source->get;
      table[i].set = source->set;
      table[i].doc = p.doc ? p.doc->c_str() : nullptr;
    }
    slots->push_back({Py_tp_getset, table});
  }
  if (has_subscript) slots->push_back({Py_sq_item, reinterpret_cast<void*>(&sequence_item)});
  if (has_assign) slots->push_back({Py_sq_ass_item, reinterpret_cast<void*>(&sequence_assign)});
  // Without this the type would inherit object's constructor, giving instances whose C++ value was
  // never constructed but would still be destroyed by dealloc.
  if (!def.has_new) slots->push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_new)});
  slots->push_back({0, nullptr});

  auto* full_name = new std::string(std::string(def.module) + "." + def.name);
  // The default flags leave out the base-type flag, so Python code cannot subclass these classes.
  auto* type_description = new PyType_Spec{full_name->c_str(), def.basicsize, 0, Py_TPFLAGS_DEFAULT, slots->data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_description));
}

PyTypeObject* get_type(TypeCell& cell) {
  PyTypeObject* type = cell.type.load(std::memory_order_acquire);
  if (cell.def == nullptr) {
    cell.def = cell.describe();
    if (cell.def->failure.empty()) cell.def->failure = alias_fault(*cell.def);
  }
  ClassDef* def = cell.def;
  // A description that bound one callable twice is a programming error: import stops loudly.
  if (!def->failure.empty()) return raise_panic(def->failure), nullptr;
  if (type == nullptr) {
    type = create_type(*def);
    if (type == nullptr) {
      raise_from(PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", def->name));
      return nullptr;
    }
    // Published before the attributes exist, because computing them may need the type. A later
    // failure leaves it stored, and the next call retries only the attributes.
    cell.type.store(type, std::memory_order_release);
  }
  if (cell.attributes_filled.load(std::memory_order_acquire)) return type;

  auto this_thread = std::this_thread::get_id();
  {
    // The mutex guards just the thread list and is released before any attribute is computed,
    // since that can re-enter this function.
    std::lock_guard lock(cell.filling_mutex);
    auto& filling = cell.threads_filling;
    // An enum member is an instance of its own class: computing it asks for the type again.
    if (std::find(filling.begin(), filling.end(), this_thread) != filling.end()) return type;
    filling.push_back(this_thread);
  }
  // Needed on each failing exit: a thread id left behind would make that thread's next call look
  // like re-entry and return an unfilled type.
  auto stop_filling = [&] {
    std::lock_guard lock(cell.filling_mutex);
    auto& filling = cell.threads_filling;
    filling.erase(std::remove(filling.begin(), filling.end(), this_thread), filling.end());
  };

  // All values are computed before the first is set, so a failing one leaves the type without a
  // partial set.
  std::vector<std::pair<const char*, Ref>> values;
  for (const auto& [name, make] : def->class_attributes) {
    PyObject* value = make();
    if (value == nullptr) {
      stop_filling();
      raise_from(PyExc_RuntimeError, fmt::format("An error occurred while initializing `{}.{}`", def->name, name));
      raise_from(PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", def->name));
      return nullptr;
    }
    values.emplace_back(name, Ref(value));
  }
  // Another thread may have finished while this one was computing; its attributes then stay and
  // these values are dropped.
  if (!cell.attributes_filled.load(std::memory_order_acquire)) {
    for (const auto& [name, value] : values) {
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0) {
        stop_filling();
        raise_from(PyExc_RuntimeError, fmt::format("An error occurred while initializing `{}.__dict__`", def->name));
        raise_from(PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", def->name));
        return nullptr;
      }
    }
    cell.attributes_filled.store(true, std::memory_order_release);
  }
  {
    std::lock_guard lock(cell.filling_mutex);
    cell.threads_filling.clear();
  }
  return type;
}

// Stores only the address, so the cell must outlive the registry's users.
ClassRegistration::ClassRegistration(TypeCell& cell) { class_registry().push_back(&cell); }

const std::vector<TypeCell*>& registered_classes() { return class_registry(); }

PyTypeObject* require_type(TypeCell& cell) {
  PyTypeObject* type = cell.type.load(std::memory_order_acquire);
  if (type != nullptr && cell.attributes_filled.load(std::memory_order_acquire)) return type;
  type = get_type(cell);
  if (type != nullptr) return type;
  // Reports and clears the underlying error first, so the panic raised next is the one the caller
  // sees.
  PyErr_WriteUnraisable(nullptr);
  raise_panic(fmt::format("failed to create type object for `{}`", cell.name));
  return nullptr;
}

}  // namespace nv::py
