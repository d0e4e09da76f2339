/* The smallest C extension there is, for bench/pypy_memory.py: calls that
 * cross from Python into C and back, with nothing of pytavik in them.
 *
 *     nothing(*args)     makes no object, returns None
 *     new_int(*args)     returns an int made in C, a new one each call
 *     kept_int(*args)    returns the same int, made once
 *     triple(*args)      returns a tuple of three new ints
 */
#include <Python.h>

static long counter;
static PyObject *kept;

static PyObject *nothing(PyObject *self, PyObject *const *args, Py_ssize_t n)
{
    (void)self, (void)args, (void)n;
    Py_RETURN_NONE;
}

static PyObject *new_int(PyObject *self, PyObject *const *args, Py_ssize_t n)
{
    (void)self, (void)args, (void)n;
    return PyLong_FromLong(1000 + (counter++ & 0xFFFF));
}

static PyObject *kept_int(PyObject *self, PyObject *const *args, Py_ssize_t n)
{
    (void)self, (void)args, (void)n;
    Py_INCREF(kept);
    return kept;
}

static PyObject *triple(PyObject *self, PyObject *const *args, Py_ssize_t n)
{
    (void)self, (void)args, (void)n;
    counter++;
    return Py_BuildValue("(lll)", 1000 + (counter & 0xFFFF), 2000 + (counter & 0xFFFF), 3000 + (counter & 0xFFFF));
}

#define FAST(f) (PyCFunction)(void (*)(void))(f), METH_FASTCALL
static PyMethodDef methods[] = {
    {"nothing", FAST(nothing), "makes no object"},
    {"new_int", FAST(new_int), "a new int each call"},
    {"kept_int", FAST(kept_int), "the same int each call"},
    {"triple", FAST(triple), "a tuple of three new ints"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "cpyext_probe", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_cpyext_probe(void)
{
    kept = PyLong_FromLong(8480);
    return kept ? PyModule_Create(&module) : NULL;
}
