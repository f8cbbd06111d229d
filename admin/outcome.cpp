#include "admin/outcome.h"

#include "text/lang_text.h"

#include <iterator>

std::u16string OutcomeText(const Outcome& outcome) {
    std::u16string text = LangText(outcome.key);
    if (text.empty()) {
        return text;
    }
    if (!outcome.numbers.empty()) {
        text =
            FormatTwoNumbers(text, outcome.numbers[0], outcome.numbers.size() > 1 ? outcome.numbers[1] : 0);
    }
    return text + outcome.suffix;
}

namespace {

std::u16string Digits(unsigned long long value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

bool OneOf(char16_t c, std::u16string_view set) {
    return set.find(c) != std::u16string_view::npos;
}

} // namespace

std::u16string FormatTwoNumbers(std::u16string_view format, unsigned long long first,
                                unsigned long long second) {
    const unsigned long long values[] = {first, second};
    std::size_t used = 0;
    std::u16string result;
    result.reserve(format.size() + 40);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%') {
            result += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            result += u'%';
            ++i;
            continue;
        }
        // A conversion: optional flags "-" and "0", a width, length modifiers, then the letter.
        std::size_t end = i + 1;
        bool left = false;
        char16_t fill = u' ';
        for (; end < format.size() && (format[end] == u'-' || format[end] == u'0'); ++end) {
            left = left || format[end] == u'-';
            fill = format[end] == u'0' ? u'0' : fill;
        }
        std::size_t width = 0;
        for (; end < format.size() && format[end] >= u'0' && format[end] <= u'9' && width < 100; ++end) {
            width = width * 10 + (format[end] - u'0');
        }
        while (end < format.size() && OneOf(format[end], u"lhz")) {
            ++end;
        }
        const bool integer = end < format.size() && OneOf(format[end], u"udi");
        if (integer && used < std::size(values)) {
            const std::u16string number = Digits(values[used++]);
            const std::size_t pad = width > number.size() ? width - number.size() : 0;
            result += left ? number + std::u16string(pad, u' ') : std::u16string(pad, fill) + number;
            i = end;
        } else {
            result += c; // left as written
        }
    }
    return result;
}
