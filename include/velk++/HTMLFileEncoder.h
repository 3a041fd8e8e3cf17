// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/File.h>
#include <velk++/Folder.h>
#include <velk++/HTMLEncoder.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace VELK {

// Turns a text file into an HTML fragment: every line entity-encoded, tabs
// expanded, each line ended by a line-break tag. Missing folders of the
// output path are created. Failures are printed and reported by a false
// result; nothing is thrown.
class HTMLFileEncoder : public HTMLEncoder {
public:
    static const int LINE_SIZE = 4096;

    HTMLFileEncoder(bool insertBreakTag_, bool expandTab_) : insertBreakTag(insertBreakTag_), expandTab(expandTab_) {}

    // True when something was written.
    bool encode(const char* htmlFilePath, const char* encFilePath) {
        File input(htmlFilePath);
        if (!input.exists()) {
            printf("HTML File not found: %s\n", htmlFilePath);
            return false;
        }
        File output(encFilePath);
        FILE* in = fopen(htmlFilePath, "r");
        if (in == nullptr) {
            printf("Failed to open an HTML file %s.\n", htmlFilePath);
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
        FILE* out = fopen(encFilePath, "w");
        if (out == nullptr) {
            printf("Faild to open an output file %s\n", encFilePath);
            fclose(in);
            return false;
        }
        bool result = false;
        const char* lineEnd = insertBreakTag ? "<br>\n" : "\n";
        char line[LINE_SIZE];
        try {
            while (fgets(line, sizeof(line), in) != nullptr) {
                // A line longer than the buffer arrives in pieces; only the
                // piece that ends it (or the end of the file) ends the line.
                size_t len = strlen(line);
                bool complete = len > 0 && line[len - 1] == '\n';
                if (complete) {
                    line[--len] = '\0';
                }
                std::unique_ptr<char[]> encoded(HTMLEncoder::encode(line));
                bool wrote = write(encoded.get(), static_cast<int>(strlen(encoded.get())), out);
                if (complete || atEnd(in)) {
                    wrote = write(lineEnd, static_cast<int>(strlen(lineEnd)), out) || wrote;
                }
                result = result || wrote;
            }
        } catch (Exception& e) {
            e.display();
        }
        fclose(out);
        fclose(in);
        return result;
    }

    // Tabs become four non-breaking spaces (or four spaces).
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
    // Peeks one character to tell a cut line from the last one.
    static bool atEnd(FILE* fp) {
        int c = fgetc(fp);
        if (c == EOF) {
            return true;
        }
        ungetc(c, fp);
        return false;
    }

    bool insertBreakTag;
    bool expandTab;
};

} // namespace VELK
