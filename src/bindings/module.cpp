#include <Python.h>

static PyModuleDef norvane_module = {PyModuleDef_HEAD_INIT, "_norvane", "", 0, nullptr};

PyMODINIT_FUNC PyInit__norvane() { return PyModule_Create(&norvane_module); }
