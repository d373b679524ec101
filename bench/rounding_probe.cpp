// A small extension module that checks the strategy module's native
// round(x, 2) against the interpreter's own round, double by double.
//
//   check(values, round) -> (checked, left_to_interpreter, wrong, mismatches)
//   check_random(count, seed, round) -> the same over `count` doubles drawn
//       from random bit patterns, amounts spread over every magnitude from
//       1e-3 to 1e14, and near-ties (k + 1/2) / 100 with their neighbours.
// `wrong` counts the doubles rounded differently, `mismatches` lists the
// first 20 as (x, native, interpreter) triples.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pyglue/call.hpp"
#include "pyglue/fastcall.hpp"
#include "session_arithmetic/rounding.hpp"

namespace {

using pyglue::own;
using pyglue::Ref;

// Every double adds one to `checked`; those in neither `left` nor `wrong` agreed with the
// interpreter. The list is a Python object made with the tally, so a tally needs a running
// interpreter.
struct Tally {
    long long checked = 0, left = 0, wrong = 0;
    Ref mismatches = own(PyList_New(0));
};

// Comparing bytes tells 0.0 from -0.0, which == would not, so a lost sign counts as wrong. NaNs
// match whatever their payload.
bool same_double(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_one(Tally& tally, PyObject* round, double x) {
    ++tally.checked;
    double native = 0.0;
    // A false return means the native code declined x; it is counted as left and the interpreter's
    // round is not called.
    if (!tandem::round_to_cents(x, native)) {
        ++tally.left;
        return;
    }
    Ref expected_object = pyglue::call(round, pyglue::py(x), pyglue::py(2LL));
    double expected = PyFloat_AsDouble(expected_object.get());
    // -1.0 is also a valid result, so only a pending exception marks a failure.
    if (expected == -1.0 && PyErr_Occurred()) pyglue::raise_set_error();
    if (same_double(native, expected)) return;
    // The count goes up before the test, so it keeps growing after the list stops at 20 entries.
    if (++tally.wrong <= 20) {
        Ref item = own(Py_BuildValue("(ddd)", x, native, expected));
        pyglue::check(PyList_Append(tally.mismatches.get(), item.get()));
    }
}

Ref result_of(const Tally& tally) {
    return own(
        Py_BuildValue("(LLLO)", tally.checked, tally.left, tally.wrong, tally.mismatches.get()));
}

// The state advances by a fixed step modulo 2^64 on each call, so a seed fixes the whole sequence
// of draws.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 convert exactly, giving a value from 0 up to but not including
// 1.
double unit(std::uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1p-53; }

Ref check(PyObject*, PyObject* values, PyObject* round) {
    Tally tally;
    Ref iterator = own(PyObject_GetIter(values));
    while (Ref value = Ref::steal(PyIter_Next(iterator.get()))) {
        double x = PyFloat_AsDouble(value.get());
        if (x == -1.0 && PyErr_Occurred()) pyglue::raise_set_error();
        check_one(tally, round, x);
    }
    // PyIter_Next returns null both at the end and on an error; the pending exception tells them
    // apart.
    if (PyErr_Occurred()) pyglue::raise_set_error();
    return result_of(tally);
}

Ref check_random(PyObject*, PyObject* count_object, PyObject* seed_object, PyObject* round) {
    long long count = PyLong_AsLongLong(count_object);
    if (count == -1 && PyErr_Occurred()) pyglue::raise_set_error();
    // The mask form reduces the seed modulo 2^64, so negative and huge integers are accepted.
    std::uint64_t state = PyLong_AsUnsignedLongLongMask(seed_object);
    if (PyErr_Occurred()) pyglue::raise_set_error();
    Tally tally;
    for (long long i = 0; i < count; ++i) {
        double x = 0.0;
        switch (i % 3) {
            case 0: {  // any bit pattern
                std::uint64_t bits = splitmix(state);
                std::memcpy(&x, &bits, sizeof x);
                break;
            }
            case 1:  // an amount of any magnitude
                x = std::pow(10.0, -3.0 + 17.0 * unit(state));
                break;
            default: {  // a near-tie and its neighbours
                // A draw of 0.2 gives 10^3.1, so k = 1258 and x = 12.585. k stays below 2^52,
                // where k + 0.5 is still exact.
                double k = std::floor(std::pow(10.0, 15.5 * unit(state)));
                x = (k + 0.5) / 100.0;
                // The step runs from -2 to 2, so at most one of the loops moves x.
                int step = static_cast<int>(splitmix(state) % 5) - 2;
                for (; step > 0; --step) x = std::nextafter(x, INFINITY);
                for (; step < 0; ++step) x = std::nextafter(x, -INFINITY);
            }
        }
        if (splitmix(state) & 1) x = -x;
        check_one(tally, round, x);
        // Runs at i = 0 and then every 65536 doubles, so that Ctrl-C can stop a long run.
        if ((i & 0xFFFF) == 0) pyglue::check(PyErr_CheckSignals());
    }
    return result_of(tally);
}

constexpr pyglue::Signature check_sig{"check", "values", "round"};
constexpr pyglue::Signature check_random_sig{"check_random", "count", "seed", "round"};

PyMethodDef functions[] = {
    pyglue::method<check_sig, check>(),
    pyglue::method<check_random_sig, check_random>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_rounding_probe",
                          nullptr,
                          -1,
                          functions,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__rounding_probe(void) { return PyModule_Create(&definition); }
