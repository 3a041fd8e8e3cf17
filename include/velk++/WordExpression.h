// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/ChildSignals.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <wordexp.h>

namespace VELK {

/// One word expanded like a shell does (patterns, variables, tildes,
/// quoting) into its list of words, through wordexp(3).
///
/// Pass WRDE_NOCMD unless the word is trusted, or a "$(...)" in it runs.
/// The "${name?}" and "${name:?}" forms (with or without a message) are
/// refused before wordexp sees them: this C library dereferences a null
/// pointer on them, or writes to standard error and expands to nothing. So
/// is "$@" inside another expansion ("${x-$@}", "${x#${@}}", "$[$@]") and
/// an arithmetic expansion that may be empty ("$(())", "$[$x]"), on which
/// it crashes, and a length expansion with an operator ("${#x-}"), on
/// which it aborts.
///
/// wordexp runs in a child process of its own (a plain fork), which sends
/// the words back through a pipe and exits: whatever the C library does
/// wrong on a word it was not refused (a crash, a write past its buffers)
/// stays in that child, and a child killed by a signal or an answer that
/// does not parse becomes an Exception. A "${name=word}" assignment
/// therefore no longer changes this process's environment. The child keeps
/// no signal handler or blocked signal of the caller's; it is reaped before
/// the constructor returns (a caller that ignores SIGCHLD, or reaps every
/// child itself, only loses the child's exit status, and the answer alone
/// decides). Each expansion costs a fork, an exit and a wait: some hundred
/// microseconds or more (the larger the process, the longer its fork),
/// where a short word took well under one.
///
/// A plain fork suits this call even in a multi-threaded process: the word
/// is copied before it, and in the child nothing allocates before wordexp,
/// which needs only the allocator, the environment, the folders its
/// patterns read and, for "~user", the user database; this C library's fork
/// leaves the allocator, stdio and the user database usable in the child.
/// The one lock another thread could hold at the fork is the environment's,
/// and a thread changing the environment already races this class's
/// reading of it (see Thread-safety). wordexp forks again itself for a
/// command substitution.
///
/// Ownership: the words belong to the object. Errors: a null word, a failed
/// expansion, a failed fork or pipe, a child killed by a signal, a
/// malformed answer or one longer than MAX_ANSWER bytes throw Exception.
/// Thread-safety: wordexp reads the environment (in the child, as it stood
/// at the fork); an object is not shared between threads.
/// \ingroup text
class WordExpression : public CommonObject {
public:
    /// Expands word with the wordexp flags given.
    WordExpression(const char* word, int flags) {
        if (word == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. word is NULL.");
        }
        expand(word, flags);
    }

    /// Expands the bytes of word (which need no NUL) with the flags given.
    WordExpression(std::string_view word, int flags) { expand(std::string(word).c_str(), flags); }

    ~WordExpression() override = default;

    WordExpression(const WordExpression&) = delete;
    WordExpression& operator=(const WordExpression&) = delete;

    /// The name of a wordexp error code, "" for any other value.
    static const char* getError(int error) {
        static const Pair<int, const char*> errors[] = {
            {WRDE_BADCHAR, "WRDE_BADCHAR"}, {WRDE_BADVAL, "WRDE_BADVAL"}, {WRDE_CMDSUB, "WRDE_CMDSUB"},
            {WRDE_NOSPACE, "WRDE_NOSPACE"}, {WRDE_SYNTAX, "WRDE_SYNTAX"},
        };
        KeyNamePairs<int> names(errors, sizeof(errors) / sizeof(errors[0]));
        return names.match(error);
    }

    /// True when word holds a "${name?...}" or "${name:?...}" expansion that
    /// wordexp could act on. Single quotes protect only outside double
    /// quotes and before the first expansion: inside one, this C library
    /// does not honour them, so from there on every such form counts (a
    /// refusal too many is harmless).
    static bool hasErrorExpansion(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t) {
            if (word.compare(i, 2, "${") != 0) {
                return false;
            }
            size_t k = i + 2 < word.size() && word[i + 2] == '#' ? i + 3 : i + 2;
            k = parameterEnd(word, k);
            if (k < word.size() && word[k] == ':') {
                k++;
            }
            return k < word.size() && word[k] == '?';
        });
    }

    /// True when word holds a length expansion with an operator after its
    /// parameter ("${#x-}", "${#HOME+$y}"): this C library aborts on one
    /// whose word comes out empty. Quotes count as for hasErrorExpansion().
    static bool hasLengthWithOperator(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t) {
            if (word.compare(i, 3, "${#") != 0 || i + 3 >= word.size() || word[i + 3] == '}') {
                return false;
            }
            const size_t k = parameterEnd(word, i + 3);
            return k < word.size() && word[k] != '}';
        });
    }

    /// True when word holds "$@" or "${@" inside another expansion
    /// ("${x-$@}", "$[$@]", where this C library crashes on it). Quotes count
    /// as for hasErrorExpansion().
    static bool hasNestedArguments(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t depth) {
            return depth > 0 && (word.compare(i, 2, "$@") == 0 || word.compare(i, 3, "${@") == 0);
        });
    }

    /// True when word holds an arithmetic expansion ("$((...))", "$[...]")
    /// that may expand to nothing: one with nothing inside but other
    /// expansions and line continuations ("$(())", "$[$x]", "$[\<newline>]"), on which this C library
    /// crashes when they are empty. Quotes and escapes protect nothing here:
    /// glob brackets change how this C library reads them, and a crash is
    /// worse than a refusal too many.
    static bool hasEmptyArithmetic(std::string_view word) {
        auto emptyAt = [word](size_t i) {
            const bool doubled = word.compare(i, 3, "$((") == 0;
            if (!doubled && word.compare(i, 2, "$[") != 0) {
                return false;
            }
            const size_t end = expansionEnd(word, i);
            if (end > word.size()) {
                return false; // never closed: a syntax error to wordexp
            }
            for (size_t k = i + (doubled ? 3 : 2); k < end - (doubled ? 2 : 1);) {
                if (word.compare(k, 2, "\\\n") == 0) {
                    k += 2; // a line continuation: no character
                    continue;
                }
                const size_t next = word[k] == '$' ? expansionEnd(word, k) : k;
                if (next <= k || next > word.size()) {
                    return false; // a character of its own: never empty
                }
                k = next;
            }
            return true;
        };
        for (size_t i = word.find('$'); i != std::string_view::npos; i = word.find('$', i + 1)) {
            if (emptyAt(i)) {
                return true;
            }
        }
        return false;
    }

    /// The most bytes the child's answer may take (its framing included).
    static constexpr size_t MAX_ANSWER = size_t{64} << 20;

    /// The number of words.
    size_t getCount() { return words.size(); }
    /// The words, getCount() of them and a null pointer, owned by this object.
    char** getWords() { return pointers.data(); }
    /// A copy of word index, "" when there is no such word.
    std::string getWord(size_t index) const { return index < words.size() ? words[index] : std::string(); }

private:
    // Calls found(i, depth) at each '$' that is not escaped, with the number
    // of expansions ("${", "$[", "$(") and brackets open around it; true as
    // soon as found() is. Single quotes
    // protect only outside double quotes and before the first "${", "$[",
    // "$(" or unquoted '[': inside those this C library does not honour
    // them, so from there on every '$' counts.
    template <typename Found> static bool scanExpansions(std::string_view word, Found found) {
        // The closing characters of the expansions (and their brackets) open here.
        std::string closers;
        bool opened = false;
        bool inDouble = false;
        for (size_t i = 0; i < word.size(); i++) {
            const char c = word[i];
            const char next = i + 1 < word.size() ? word[i + 1] : '\0';
            if (c == '\\') {
                i++;
            } else if (!opened && c == '"') {
                inDouble = !inDouble;
            } else if (!opened && !inDouble && c == '\'') {
                size_t close = word.find('\'', i + 1);
                if (close == std::string_view::npos) {
                    return false;
                }
                i = close;
            } else if (c == '$') {
                if (found(i, closers.size())) {
                    return true;
                }
                if (next == '{' || next == '[' || next == '(') {
                    opened = true;
                    closers += next == '{' ? '}' : next == '[' ? ']' : ')';
                    i++;
                }
            } else if (!opened && !inDouble && c == '[') {
                // A glob bracket: inside and after it this C library reads
                // quotes its own way ("'[$'['x$[]'" crashed it), so from
                // here on every '$' counts too.
                opened = true;
            } else if (!closers.empty() && c == closers.back()) {
                closers.pop_back();
            } else if (!closers.empty() && (c == '{' || c == '[' || c == '(')) {
                closers += c == '{' ? '}' : c == '[' ? ']' : ')';
            }
        }
        return false;
    }

    // The end (one past) of the parameter's name (or special character)
    // that starts at word[at] inside "${".
    static size_t parameterEnd(std::string_view word, size_t at) {
        if (at < word.size() && word[at] != '\0' && strchr("@*#$!?-", word[at]) != nullptr) {
            return at + 1;
        }
        while (at < word.size() && (isalnum(static_cast<unsigned char>(word[at])) || word[at] == '_')) {
            at++;
        }
        return at;
    }

    // The end (one past) of the expansion at word[at] == '$': a name or one
    // special character, or brackets matched; at itself for a lone '$', more
    // than word.size() when a bracket is never closed.
    static size_t expansionEnd(std::string_view word, size_t at) {
        const char open = at + 1 < word.size() ? word[at + 1] : '\0';
        if (open == '{' || open == '[' || open == '(') {
            const char close = open == '{' ? '}' : open == '[' ? ']' : ')';
            size_t depth = 0;
            for (size_t k = at + 1; k < word.size(); k++) {
                if (word[k] == '\\') {
                    k++;
                } else if (word[k] == open) {
                    depth++;
                } else if (word[k] == close && --depth == 0) {
                    return k + 1;
                }
            }
            return word.size() + 1;
        }
        if (open != '\0' && strchr("@*#?$!-0123456789", open) != nullptr) {
            return at + 2;
        }
        size_t k = at + 1;
        while (k < word.size() && (isalnum(static_cast<unsigned char>(word[k])) || word[k] == '_')) {
            k++;
        }
        return k > at + 1 ? k : at;
    }

    void expand(const char* word, int flags) {
        const bool refused = hasErrorExpansion(word) || hasNestedArguments(word) || hasEmptyArithmetic(word) ||
                             hasLengthWithOperator(word);
        int rc = refused ? WRDE_SYNTAX : expandInChild(word, flags);
        if (rc != 0) {
            sys::reject(0, __FILE__, __LINE__, "WordExpression", "Failed to wordexp for %s: error:%s",
                        tool::escapeText(word).c_str(), getError(rc));
        }
    }

    // The answer, in this machine's byte order: the wordexp return code
    // (int32), the number of words (uint64), then each word as its length
    // (uint64) and its bytes.
    //
    // Runs wordexp in a child and takes its words: the return code, or a
    // throw for a child that failed or answered wrong.
    int expandInChild(const char* word, int flags) {
        int ends[2];
        // Close-on-exec: a command that wordexp runs never holds the pipe open.
        if (sys::pipe2(ends, O_CLOEXEC) == -1) {
            sys::fail(errno, __FILE__, __LINE__, "WordExpression", "Failed to pipe2: ");
        }
        FileDescriptor input(ends[0]);
        FileDescriptor output(ends[1]);
        const pid_t pid = sys::fork();
        if (pid == -1) {
            sys::fail(errno, __FILE__, __LINE__, "WordExpression", "Failed to fork: ");
        }
        if (pid == 0) {
            input.release(); // the child's copy goes with it
            answerInChild(word, flags, output.release());
        }
        output.close();

        std::string answer;
        const int failure = readAnswer(input.getFD(), answer);
        input.close();
        if (failure != 0) {
            sys::kill(pid, SIGKILL); // of no further use
        }
        int status = 0;
        const bool known = reap(pid, status);
        std::string escaped;
        auto show = [&] { return (escaped = tool::escapeText(word)).c_str(); };
        if (failure == 0 && known && WIFSIGNALED(status)) {
            const char* name = sigabbrev_np(WTERMSIG(status));
            sys::reject(0, __FILE__, __LINE__, "WordExpression",
                        "Failed to wordexp for %s: the expanding process was killed by signal %d (SIG%s)", show(),
                        WTERMSIG(status), name != nullptr ? name : "?");
        }
        if (failure == E2BIG) {
            sys::reject(E2BIG, __FILE__, __LINE__, "WordExpression",
                        "Failed to wordexp for %s: the answer is longer than %zu bytes", show(), MAX_ANSWER);
        }
        if (failure != 0) {
            sys::fail(failure, __FILE__, __LINE__, "WordExpression", "Failed to read the words of %s: ", show());
        }
        int rc = 0;
        if ((known && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) || !takeAnswer(answer, rc)) {
            words.clear();
            sys::reject(0, __FILE__, __LINE__, "WordExpression",
                        "Failed to wordexp for %s: the expanding process gave a malformed answer", show());
        }
        pointers.clear();
        for (std::string& each : words) {
            pointers.push_back(each.data());
        }
        pointers.push_back(nullptr);
        return rc;
    }

    // In the child: no allocation before wordexp (the parent may have had
    // threads), the answer written from a buffer on the stack.
    [[noreturn]] static void answerInChild(const char* word, int flags, int fd) {
        detail::defaultSignalsInChild();
        wordexp_t expression;
        memset(&expression, 0, sizeof(expression));
        const int32_t rc = wordexp(word, &expression, flags);
        ChildWriter out(fd);
        const uint64_t count = rc == 0 ? expression.we_wordc : 0;
        bool ok = out.put(&rc, sizeof(rc)) && out.put(&count, sizeof(count));
        for (uint64_t i = 0; ok && i < count; i++) {
            const char* each = expression.we_wordv[expression.we_offs + i];
            const uint64_t length = strlen(each);
            ok = out.put(&length, sizeof(length)) && out.put(each, length);
        }
        ok = ok && out.flush();
        _exit(ok ? 0 : 1);
    }

    // Gathers the child's answer into writes of a few kilobytes.
    struct ChildWriter {
        explicit ChildWriter(int descriptor) : fd(descriptor) {}

        int fd;
        size_t used = 0;
        char buffer[8192];

        bool put(const void* bytes, size_t size) {
            const char* from = static_cast<const char*>(bytes);
            while (size > 0) {
                if (used == sizeof(buffer) && !flush()) {
                    return false;
                }
                const size_t step = size < sizeof(buffer) - used ? size : sizeof(buffer) - used;
                memcpy(buffer + used, from, step);
                used += step;
                from += step;
                size -= step;
            }
            return true;
        }

        bool flush() {
            for (size_t done = 0; done < used;) {
                const ssize_t wrote = sys::write(fd, buffer + done, used - done);
                if (wrote < 0 && errno != EINTR) {
                    return false;
                }
                done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
            }
            used = 0;
            return true;
        }
    };

    // Reads until the child closes its end: 0, E2BIG when the answer passes
    // MAX_ANSWER, or the errno of a failed read.
    static int readAnswer(int fd, std::string& answer) {
        char chunk[16384];
        for (;;) {
            const ssize_t got = sys::read(fd, chunk, sizeof(chunk));
            if (got == 0) {
                return 0;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (static_cast<size_t>(got) > MAX_ANSWER - answer.size()) {
                return E2BIG;
            }
            answer.append(chunk, static_cast<size_t>(got));
        }
    }

    // Waits for the child: false when its status is lost (SIGCHLD ignored,
    // or another reaper of every child took it first).
    static bool reap(pid_t pid, int& status) {
        for (;;) {
            if (sys::waitpid(pid, &status, 0) == pid) {
                return true;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }

    // Parses the answer into words and the return code: false when it is
    // not exactly one answer.
    bool takeAnswer(const std::string& answer, int& rc) {
        size_t at = 0;
        auto take = [&](void* out, size_t size) {
            if (answer.size() - at < size) {
                return false;
            }
            memcpy(out, answer.data() + at, size);
            at += size;
            return true;
        };
        int32_t code = 0;
        uint64_t count = 0;
        if (!take(&code, sizeof(code)) || !take(&count, sizeof(count)) || (code != 0 && count != 0) ||
            count > (answer.size() - at) / sizeof(uint64_t)) {
            return false;
        }
        words.clear();
        words.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; i++) {
            uint64_t length = 0;
            if (!take(&length, sizeof(length)) || length > answer.size() - at ||
                memchr(answer.data() + at, '\0', static_cast<size_t>(length)) != nullptr) {
                return false;
            }
            words.emplace_back(answer.data() + at, static_cast<size_t>(length));
            at += static_cast<size_t>(length);
        }
        rc = code;
        return at == answer.size();
    }

    std::vector<std::string> words;
    // The words' characters, as a null-terminated array (wordexp's shape).
    std::vector<char*> pointers{nullptr};
};

} // namespace VELK
