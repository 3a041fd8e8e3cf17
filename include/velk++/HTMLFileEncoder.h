// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/File.h>
#include <velk++/FileDescriptor.h>
#include <velk++/Folder.h>
#include <velk++/HTMLEncoder.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/OutputCheck.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {

/// Turns a text file into an HTML fragment: every line entity-encoded, tabs
/// expanded, each line ended by a line-break tag. Missing folders of the
/// output path are created.
///
/// Every byte of every line is kept (NUL bytes too) and a line of any length
/// gets exactly one line-break tag. The input must be a regular file that
/// can be read, and must not be the output file itself (same device and
/// inode): both are checked before the output is opened. A short write or a
/// failed close of the output is a failure.
///
/// Ownership: holds two settings; the files it opens are closed before
/// encode returns. Errors: encode prints what went wrong (paths escaped) and
/// returns false; nothing is thrown; null paths assert. Thread-safety: an
/// object serves one thread; the folder creation prints on standard output.
/// \ingroup text
class HTMLFileEncoder : public HTMLEncoder {
public:
    /// Lines are read in one piece, whatever their length; kept for callers.
    static const int LINE_SIZE = 4096;

    /// An encoder that ends lines with "<br>\n" (or "\n") and writes a tab as
    /// four "&nbsp;" (or four spaces).
    HTMLFileEncoder(bool withBreakTag, bool withTabEntities)
        : insertBreakTag(withBreakTag), expandTab(withTabEntities) {}

    /// Encodes the text file htmlFilePath into encFilePath; true when
    /// something was written and all of it reached the output.
    bool encode(const char* htmlFilePath, const char* encFilePath) {
        assert(htmlFilePath);
        assert(encFilePath);
        const std::string inName = tool::escapeText(htmlFilePath);
        const std::string outName = tool::escapeText(encFilePath);
        File input(htmlFilePath);
        if (!input.exists()) {
            printf("HTML File not found: %s\n", inName.c_str());
            return false;
        }
        File output(encFilePath);
        FileDescriptor inFile(sys::open(htmlFilePath, O_RDONLY | O_CLOEXEC));
        struct stat inStat;
        if (inFile.getFD() == -1 || sys::fstat(inFile.getFD(), &inStat) == -1 || !S_ISREG(inStat.st_mode)) {
            // A folder or a device would give nothing, or never end.
            inFile.close();
            printf("Failed to open an HTML file %s.\n", inName.c_str());
            return false;
        }
        FILE* in = fdopen(inFile.getFD(), "r");
        if (in == nullptr) {
            inFile.close();
            printf("Failed to open an HTML file %s.\n", inName.c_str());
            return false;
        }
        inFile.release(); // in owns it now
        struct stat outStat;
        if (sys::stat(encFilePath, &outStat) == 0 && sameFile(inStat, outStat)) {
            printf("Input and output are the same file %s\n", outName.c_str());
            fclose(in);
            return false;
        }
        if (!output.exists() && strchr(encFilePath, '/') != nullptr) {
            Folder folder(encFilePath);
            try {
                if (!folder.exists()) {
                    folder.create(0777);
                }
            } catch (Exception& e) {
                e.display();
                fclose(in);
                return false;
            }
        }
        FILE* out = openOutput(encFilePath, inStat, outName);
        if (out == nullptr) {
            fclose(in);
            return false;
        }
        bool result = false;
        const char* lineEnd = insertBreakTag ? "<br>\n" : "\n";
        char* line = nullptr;
        size_t capacity = 0;
        try {
            for (ssize_t got; (got = getline(&line, &capacity, in)) != -1;) {
                size_t len = static_cast<size_t>(got);
                if (len > 0 && line[len - 1] == '\n') {
                    len--;
                }
                std::string encoded = HTMLEncoder::encode(std::string_view(line, len));
                bool wrote = writeAll(encoded, out);
                wrote = write(lineEnd, static_cast<int>(strlen(lineEnd)), out) || wrote;
                result = result || wrote;
            }
        } catch (Exception& e) {
            e.display();
        }
        free(line);
        int readError = ferror(in) ? EIO : 0;
        fclose(in);
        if (readError != 0) {
            printf("Failed to read an HTML file %s.\n", inName.c_str());
            result = false;
        }
        int writeError = tool::closeWritten(out);
        if (writeError != 0) {
            printf("Failed to write an output file %s: %s\n", outName.c_str(), sys::errorText(writeError));
            result = false;
        }
        return result;
    }

    /// encode with paths that need no NUL.
    bool encode(std::string_view htmlFilePath, std::string_view encFilePath) {
        return encode(std::string(htmlFilePath).c_str(), std::string(encFilePath).c_str());
    }

    /// Writes len characters of data to fp, tabs expanded; true when at
    /// least one byte was written.
    virtual bool write(const char* data, int len, FILE* fp) {
        static const char tabEntities[] = "&nbsp;&nbsp;&nbsp;&nbsp;";
        static const char tabSpaces[] = "    ";
        size_t written = 0;
        for (int i = 0; i < len; i++) {
            if (data[i] == '\t') {
                if (expandTab) {
                    written += fwrite(tabEntities, 1, sizeof(tabEntities) - 1, fp);
                } else {
                    written += fwrite(tabSpaces, 1, sizeof(tabSpaces) - 1, fp);
                }
            } else {
                written += fwrite(&data[i], 1, 1, fp);
            }
        }
        return written > 0;
    }

private:
    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // Opened without truncating, so that a file that became the input after
    // the check above (a link swapped in) is still refused untouched; only
    // then is it emptied.
    static FILE* openOutput(const char* path, const struct stat& inStat, const std::string& outName) {
        FileDescriptor file(sys::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        const int fd = file.getFD();
        struct stat outStat;
        if (fd == -1 || sys::fstat(fd, &outStat) == -1) {
            file.close();
            printf("Faild to open an output file %s\n", outName.c_str());
            return nullptr;
        }
        if (sameFile(inStat, outStat)) {
            file.close();
            printf("Input and output are the same file %s\n", outName.c_str());
            return nullptr;
        }
        FILE* out = nullptr;
        if ((S_ISREG(outStat.st_mode) && sys::ftruncate(fd, 0) == -1) || (out = fdopen(fd, "w")) == nullptr) {
            file.close();
            printf("Faild to open an output file %s\n", outName.c_str());
            return nullptr;
        }
        file.release(); // out owns it now
        return out;
    }

    // The virtual write in pieces that fit its int length.
    bool writeAll(const std::string& text, FILE* fp) {
        bool wrote = false;
        for (size_t done = 0; done < text.size();) {
            size_t piece = text.size() - done < static_cast<size_t>(INT_MAX) ? text.size() - done : INT_MAX;
            wrote = write(text.data() + done, static_cast<int>(piece), fp) || wrote;
            done += piece;
        }
        return wrote;
    }

    bool insertBreakTag;
    bool expandTab;
};

} // namespace VELK
