// The three ways a risky step is guarded. A step that may fail for reasons outside the program
// runs through one of these, so the policy is visible where the step is written:
//   silently   - the failure is of no interest to anyone (folders, polling, tag colours);
//   printing   - one line on standard output, for the person who started the program;
//   in_red     - a red line in the results box, for the user who pressed a button.
// printing and in_red only take the Exception family; an interrupt still goes on.
#pragma once

#include "boundary.hpp"

#include <string>

namespace gui::guard {

// print(prefix + str(error)) with the host's builtin print.
void print_line(const std::string& prefix, py::handle error);

// Writes the red line naming the handler and, below it, the error's text.
void write_red_line(py::handle textbox, py::handle end, const char* handler, py::handle error);

template <class Step>
void silently(Step&& step) {
    try {
        step();
    } catch (...) {
        // Deliberately nothing: a silent guard takes every exception.
    }
}

template <class Step>
void printing(const std::string& prefix, Step&& step) {
    try {
        step();
    } catch (...) {
        py::error_already_set error = current_error();
        if (!error.matches(PyExc_Exception)) throw error;
        print_line(prefix, error.value());
    }
}

template <class Step>
void in_red(py::handle textbox, py::handle end, const char* handler, Step&& step) {
    try {
        step();
    } catch (...) {
        py::error_already_set error = current_error();
        if (!error.matches(PyExc_Exception)) throw error;
        write_red_line(textbox, end, handler, error.value());
    }
}

}  // namespace gui::guard
