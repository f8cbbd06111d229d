// ixa-langtool: builds the enciphered language file from its clear source and back, and checks a
// source against the rules the lookup depends on. The key is the program key of the settings.
//
//   ixa-langtool check  <source.txt> [<other.txt>]
//   ixa-langtool encode <source.txt> <out.lng>
//   ixa-langtool decode <in.lng> <out.txt>        ("-" writes to standard output)
//
// With two sources, check also compares their keys (the Vietnamese and the English texts must hold the
// same ones) and names every key that one of them lacks.
//
// The source is UTF-8, one "key=text" line each (lines starting with "#" and empty lines are left
// out). The file holds the lines as UTF-16LE separated by "\r\n", the last block filled with zeros,
// enciphered with two-key Triple-DES in ECB mode, as one unbroken Base64 text.

#include "base/utf.h"
#include "text/des3.h"
#include "text/lang_file.h"
#include "base/file_writer.h"
#include "base/regular_file.h"
#include "text/settings.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

struct Entry {
    std::size_t line = 0;
    std::string key; // decimal digits
    std::u16string text;
};

struct Source {
    std::vector<Entry> entries;
    std::vector<std::string> errors;
};

// Reports why a file cannot be had; a directory, a FIFO or a device is refused, not waited on.
std::optional<std::string> ReadFile(const std::string& path) {
    FileReadResult file = ReadRegularFile(path, kMaxLanguageFileSize);
    if (!file.ok()) {
        std::cerr << path << ": cannot read the file: " << DescribeReadFailure(file, kMaxLanguageFileSize)
                  << "\n";
        return std::nullopt;
    }
    return std::move(file.bytes);
}

bool IsDigit(char32_t c) {
    return c >= u'0' && c <= u'9';
}

constexpr std::size_t kMaxKeyDigits = 9;

// Keys have at most 9 digits, so equal lengths compare as text.
bool KeyLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

Source Parse(const std::string& path, std::string_view bytes) {
    Source source;
    const auto error = [&](std::size_t line, const std::string& message) {
        source.errors.push_back(path + ":" + std::to_string(line) + ": " + message);
    };
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        error(1, "the file starts with a byte-order mark; save it as UTF-8 without one");
        bytes.remove_prefix(3);
    }
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        ++lineNumber;
        std::size_t end = bytes.find('\n', start);
        std::string_view line = bytes.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? bytes.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::size_t bad = 0;
        const std::optional<std::u16string> text = Utf8ToUtf16(line, &bad);
        if (!text) {
            error(lineNumber, "not valid UTF-8 at byte " + std::to_string(bad + 1) + " of the line");
            continue;
        }
        const std::size_t eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        if (eq == std::string_view::npos || key.empty() ||
            key.find_first_not_of("0123456789") != std::string_view::npos) {
            error(lineNumber, "expected a line \"key=text\" with a decimal key");
            continue;
        }
        if (key.size() > kMaxKeyDigits || (key.size() > 1 && key.front() == '0')) {
            error(lineNumber, "the key " + std::string(key) + " has leading zeros or more than 9 digits");
            continue;
        }
        Entry entry{lineNumber, std::string(key), text->substr(key.size() + 1)};
        for (std::size_t i = 0; i < entry.text.size(); ++i) {
            const char16_t c = entry.text[i];
            if (c < 0x20 || c == 0x7F) {
                error(lineNumber, "a control character at column " + std::to_string(key.size() + 2 + i));
            } else if (c == u'=' && i > 0 && IsDigit(entry.text[i - 1])) {
                error(lineNumber, "a digit directly followed by \"=\" at column " +
                                      std::to_string(key.size() + 1 + i) +
                                      "; a lookup could take it for a key");
            }
        }
        if (!source.entries.empty() && !KeyLess(source.entries.back().key, entry.key)) {
            const Entry& before = source.entries.back();
            error(lineNumber, "the key " + entry.key +
                                  (before.key == entry.key ? " repeats" : " is smaller than") + " the key " +
                                  before.key + " of line " + std::to_string(before.line) +
                                  "; keys must be unique and ascending");
        }
        source.entries.push_back(std::move(entry));
    }
    if (source.entries.empty() && source.errors.empty()) {
        source.errors.push_back(path + ": no \"key=text\" line");
    }
    return source;
}

std::u16string ClearText(const std::vector<Entry>& entries) {
    std::u16string clear;
    for (const Entry& entry : entries) {
        if (!clear.empty()) {
            clear += u"\r\n";
        }
        clear.append(entry.key.begin(), entry.key.end());
        clear += u'=';
        clear += entry.text;
    }
    return clear;
}

// The lookup takes the first occurrence of "key=" anywhere in the text; make sure that each key finds
// its own line, whatever rule above might have missed. Any occurrence of a key ends at an "=" with
// the key's digits right before it, so one pass over the text, trying the up to 9 digits before each
// "=", finds every key's first occurrence: the check stays linear in the size of the text.
void CheckLookups(const std::string& path, Source& source) {
    const std::u16string clear = ClearText(source.entries);
    const std::u16string_view text = clear;
    std::vector<std::u16string> keys;
    keys.reserve(source.entries.size());
    for (const Entry& entry : source.entries) {
        keys.emplace_back(entry.key.begin(), entry.key.end());
    }
    std::unordered_map<std::u16string_view, std::size_t> first; // key → where "key=" first occurs
    first.reserve(keys.size());
    for (const auto& key : keys) {
        first.emplace(key, std::u16string_view::npos);
    }
    for (std::size_t eq = text.find(u'='); eq != std::u16string_view::npos; eq = text.find(u'=', eq + 1)) {
        for (std::size_t length = 1; length <= kMaxKeyDigits && length <= eq && IsDigit(text[eq - length]);
             ++length) {
            const auto found = first.find(text.substr(eq - length, length));
            if (found != first.end() && found->second == std::u16string_view::npos) {
                found->second = eq - length;
            }
        }
    }
    for (std::size_t i = 0; i < source.entries.size(); ++i) {
        const Entry& entry = source.entries[i];
        const std::size_t at = first.at(keys[i]);
        const std::u16string key = keys[i] + u'=';
        if (at == std::u16string_view::npos || FindKeyText(text.substr(at), key) != entry.text) {
            source.errors.push_back(path + ":" + std::to_string(entry.line) + ": a lookup of \"" + entry.key +
                                    "=\" would not find this line but an earlier occurrence");
        }
    }
}

std::optional<Source> LoadChecked(const std::string& path) {
    const std::optional<std::string> bytes = ReadFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    Source source = Parse(path, *bytes);
    if (source.errors.empty()) {
        CheckLookups(path, source);
    }
    for (const auto& message : source.errors) {
        std::cerr << message << "\n";
    }
    if (!source.errors.empty()) {
        return std::nullopt;
    }
    return source;
}

bool KeyedContext(Des3Context& des) {
    for (const auto& problem : CurrentSettings().problems) {
        std::cerr << "settings: " << problem << "\n";
    }
    if (!des.SetProgramKey()) {
        std::cerr << "the program key cannot be used (Triple-DES unavailable)\n";
        return false;
    }
    return true;
}

// Writes next to the target and renames, so a reader never sees half a file.
bool WriteAtomically(const std::string& path, std::string_view content) {
    const FileWriteResult written = WriteFileReplacing(path, content);
    if (!written.ok()) {
        std::cerr << path << ": cannot write the file: " << DescribeWriteFailure(written) << "\n";
    }
    return written.ok();
}

int Check(const std::string& source) {
    const std::optional<Source> parsed = LoadChecked(source);
    if (!parsed) {
        return 1;
    }
    std::cout << source << ": " << parsed->entries.size() << " texts, all fine\n";
    return 0;
}

// Both sources pass the check and hold the same keys; every key one of them lacks is named.
int CheckPair(const std::string& first, const std::string& second) {
    const std::optional<Source> a = LoadChecked(first);
    const std::optional<Source> b = LoadChecked(second);
    if (!a || !b) {
        return 1;
    }
    const auto keysMissing = [](const Source& from, const Source& in) {
        std::vector<std::string> missing;
        std::size_t j = 0;
        for (const Entry& entry : from.entries) {
            // Both lists ascend, so one pass finds what `in` lacks.
            while (j < in.entries.size() && KeyLess(in.entries[j].key, entry.key)) {
                ++j;
            }
            if (j == in.entries.size() || in.entries[j].key != entry.key) {
                missing.push_back(entry.key);
            }
        }
        return missing;
    };
    bool same = true;
    for (const auto& [from, in, inPath] :
         {std::tuple{&*a, &*b, &second}, std::tuple{&*b, &*a, &first}}) {
        const std::vector<std::string> missing = keysMissing(*from, *in);
        if (!missing.empty()) {
            same = false;
            std::cerr << *inPath << ": " << missing.size() << (missing.size() == 1 ? " key" : " keys")
                      << " missing:";
            for (const auto& key : missing) {
                std::cerr << " " << key;
            }
            std::cerr << "\n";
        }
    }
    if (!same) {
        return 1;
    }
    std::cout << first << ", " << second << ": the same " << a->entries.size() << " keys, all fine\n";
    return 0;
}

int Encode(const std::string& source, const std::string& out) {
    const std::optional<Source> parsed = LoadChecked(source);
    Des3Context des;
    if (!parsed || !KeyedContext(des)) {
        return 1;
    }
    const std::string content = EncipherLanguageText(ClearText(parsed->entries), des);
    return WriteAtomically(out, content) ? 0 : 1;
}

int Decode(const std::string& in, const std::string& out) {
    const std::optional<std::string> bytes = ReadFile(in);
    if (!bytes) {
        return 1;
    }
    Des3Context des;
    if (!KeyedContext(des)) {
        return 1;
    }
    const std::u16string clear = ClearTextFromBytes(DecipherLanguageFile(*bytes, des));
    if (clear.empty()) {
        std::cerr << in << ": no text: not a language file, or enciphered with another key\n";
        return 1;
    }
    std::string text;
    std::size_t start = 0;
    while (start <= clear.size()) {
        const std::size_t end = clear.find(u"\r\n", start);
        const std::size_t stop = end == std::u16string::npos ? clear.size() : end;
        text += Utf16ToUtf8(std::u16string_view(clear).substr(start, stop - start));
        text += '\n';
        start = stop + 2;
    }
    if (out == "-") {
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    }
    return WriteAtomically(out, text) ? 0 : 1;
}

int Usage() {
    std::cerr << "usage: ixa-langtool check <source.txt> [<other.txt>]\n"
                 "       ixa-langtool encode <source.txt> <out.lng>\n"
                 "       ixa-langtool decode <in.lng> <out.txt|->\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "check") {
        return Check(args[1]);
    }
    if (args.size() == 3 && args[0] == "check") {
        return CheckPair(args[1], args[2]);
    }
    if (args.size() == 3 && args[0] == "encode") {
        return Encode(args[1], args[2]);
    }
    if (args.size() == 3 && args[0] == "decode") {
        return Decode(args[1], args[2]);
    }
    return Usage();
}
