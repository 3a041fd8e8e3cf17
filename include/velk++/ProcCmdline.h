// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/detail/CString.h>
#include <velk++/tool/Escape.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace VELK {

/// One process: its id, the path of its command-line file and the first
/// word of that file. The arguments in the file are separated by NUL bytes,
/// so the word is the first argument up to its first white space.
///
/// Ownership: owns copies of the path and of the word. Errors: a file that
/// cannot be opened is reported with a line and leaves the word empty; a
/// null path asserts; a string_view path with a NUL inside throws "Invalid
/// argument". Thread-safety: none; one object serves one thread.
/// \ingroup files
class ProcCmdline : public CommonObject {
public:
    /// The room for the word with its NUL.
    static const int WORD_SIZE = 4096;

    /// Process pid_ and its command-line file path_, whose first word is read at once.
    ProcCmdline(int pid_, const char* path_) : pid(pid_), path(path_, true), cmdline("", true) {
        FILE* fp = fopen(path_, "r");
        if (fp == nullptr) {
            // Printed in the orientation stdout has, so that it is not lost.
            const std::string shown = tool::escapeText(path);
            if (fwide(stdout, 0) > 0) {
                wprintf(L"Failed to open a file %s\n", shown.c_str());
            } else {
                printf("Failed to open a file %s\n", shown.c_str());
            }
            return;
        }
        // The width keeps a long first word inside the buffer (WORD_SIZE - 1).
        char word[WORD_SIZE];
        word[0] = '\0';
        static_assert(WORD_SIZE == 4096, "the fscanf width below is WORD_SIZE - 1");
        int n = fscanf(fp, "%4095s", word);
        fclose(fp);
        if (n == 1) {
            cmdline = word;
        }
    }

    /// As ProcCmdline(int, const char*) with the path given as a view.
    ProcCmdline(int pid_, std::string_view path_) : ProcCmdline(pid_, detail::cString(path_).c_str()) {}

    /// The process id.
    int getPid() { return pid; }
    /// The path of the command-line file, owned by the object.
    const char* getPath() { return path; }
    /// The path of the command-line file as a std::string.
    std::string getPathString() const { return path.str(); }
    /// The first word of the command line ("" when none), owned by the object.
    const char* getCmdline() { return cmdline; }
    /// The first word of the command line as a std::string.
    std::string getCmdlineString() const { return cmdline.str(); }

    /// Orders by path (strcmp); 0 for a null other.
    int compare(CommonObject* other) override {
        if (other == nullptr) {
            return 0;
        }
        return path.compare(&static_cast<ProcCmdline*>(other)->path);
    }

    /// Prints "%d %s" with the pid and the word, through wprintf.
    ///
    /// The word is anyone's choice (exec -a): it is escaped first. What is
    /// still not valid text in the current locale (UTF-8 outside a UTF-8
    /// locale) would stop wprintf in the middle of the line; such bytes are
    /// shown as "?" instead.
    void display() override {
        const std::string escaped = tool::escapeText(cmdline.getContents());
        const char* word = escaped.c_str();
        size_t n = escaped.size();
        wchar_t* wide = new wchar_t[n + 1];
        size_t k = 0;
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        for (size_t i = 0; i < n;) {
            wchar_t wc = L'?';
            size_t used = mbrtowc(&wc, word + i, n - i, &state);
            if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
                wc = L'?';
                used = 1;
                memset(&state, 0, sizeof(state));
            }
            wide[k++] = wc;
            i += used;
        }
        wide[k] = L'\0';
        wprintf(L"%d %ls\n", pid, wide);
        delete[] wide;
    }

private:
    int pid;
    CharString path;
    CharString cmdline;
};

} // namespace VELK
