/*
 * Builds the whole help text as one string: fixed tables pair what a person types with the key of
 * its description, and HelpText walks them from top to bottom. Entry sets a row's syntax in a left
 * column and hands the description to Wrapped; longer passages reach Wrapped through Paragraph.
 * Padding and wrapping both measure with Columns, so they agree on what a column is. Descriptions
 * are looked up while the string is built, and nothing here is kept between calls.
 */
#include "cli/help.h"

#include "cli/command_support.h"

#include <string_view>

namespace cli {

namespace {

// Where descriptions start, and how wide the text runs.
constexpr std::size_t kColumn = 28;
// The limit includes the indent, so a description that starts at column 28 has 76 columns to a
// line.
constexpr std::size_t kWidth = 104;

// Characters, not bytes: a Vietnamese letter takes one column however many bytes it has.
std::size_t Columns(std::string_view text) {
    std::size_t columns = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte
        // of a character counts: "ế" is E1 BA BF and adds 1, not 3.
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// `text` wrapped at word boundaries into lines indented by `indent`; the first line starts `used`
// columns in, after what the caller has written on it already.
std::string Wrapped(std::string_view text, std::size_t indent, std::size_t used) {
    // Only spaces separate words here; a line break inside the text would be counted as part of a
    // word.
    std::string out;
    std::size_t at = used;
    bool lineEmpty = true;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            // The last word has no space after it. start then becomes size + 1, which ends the
            // loop.
            end = text.size();
        }
        const std::string_view word = text.substr(start, end - start);
        start = end + 1;
        // Two spaces in a row give an empty word; skipping it leaves a single space in the output.
        if (word.empty()) {
            continue;
        }
        // The 1 is the space before the word. At column 100 a 3-column word ends at 104 and stays,
        // while a 4-column word moves to the next line. A word wider than a whole line is written
        // uncut, since an empty line does not break again.
        if (!lineEmpty && at + 1 + Columns(word) > kWidth) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++at;
        }
        out += word;
        at += Columns(word);
        lineEmpty = false;
    }
    return out + "\n";
}

// One entry of a list: what is typed, in the first column (one line or more), and what it does.
std::string Entry(std::string_view syntax, LangKey key) {
    std::string out = "  " + std::string(syntax);
    const std::size_t lastLine = out.rfind('\n');
    const std::size_t used = Columns(lastLine == std::string::npos ? out : out.substr(lastLine + 1));
    // The syntax needs two columns left over to share a line with its description. "list [--uris]"
    // uses 15 with its indent and is padded by 13; "show-cert --container NAME" uses 28, so its
    // description starts on the next line, as it does for any syntax of several lines.
    if (lastLine == std::string::npos && used + 2 <= kColumn) {
        out += std::string(kColumn - used, ' ');
    } else {
        out += "\n" + std::string(kColumn, ' ');
    }
    // Both branches above leave the text at kColumn, so the first line and the indent start at the
    // same place.
    return out + Wrapped(Text(key), kColumn, kColumn);
}

// Ends in one line break, so a caller that wants a blank line after it adds another.
std::string Paragraph(LangKey key) {
    return Wrapped(Text(key), 0, 0);
}

struct Row {
    const char* syntax;
    LangKey text;
};

// Printed in this order. Parse works from Commands() and not from these rows, so a changed command
// or option has to be changed here too. Entry indents only the first line of a syntax; the further
// lines of gen-csr carry their own ten spaces, which puts them under its first option.
constexpr Row kCommands[] = {
    {"info", LangKey::kCliHelpInfo},
    {"change-pin", LangKey::kCliHelpChangePin},
    {"change-so-pin", LangKey::kCliHelpChangeSoPin},
    {"unblock", LangKey::kCliHelpUnblock},
    {"init [--label TEXT] [--so-tries N] [--user-tries N] [--yes]", LangKey::kCliHelpInit},
    {"rename LABEL", LangKey::kCliHelpRename},
    {"unlock-code --challenge TEXT", LangKey::kCliHelpUnlockCode},
    {"list [--uris]", LangKey::kCliHelpList},
    {"show-cert --container NAME", LangKey::kCliHelpShowCert},
    {"install-cert FILE", LangKey::kCliHelpInstallCert},
    {"import-pfx FILE", LangKey::kCliHelpImportPfx},
    {"delete --container NAME [--what cert,public,private]", LangKey::kCliHelpDelete},
    {"export-cert --container NAME [-o FILE] [--pem]", LangKey::kCliHelpExportCert},
    {"gen-csr --cn NAME --out FILE [--o ORG] [--ou UNIT] [--l CITY] [--s PROVINCE] [--c CC]\n"
     "          [--e ADDRESS] [--tax-code N | --cmnd N | --cccd N]\n"
     "          [[--bits 2048|3072|4096] [--usage sign|sign+exchange] | --container NAME] [--der]",
     LangKey::kCliHelpGenCsr},
    {"check [--repair] [--yes]", LangKey::kCliHelpCheck},
    {"wait [--removed] [--timeout SECONDS]", LangKey::kCliHelpWait},
};

// These words must stay the same as the ones Parse compares with.
constexpr Row kGlobalOptions[] = {
    {"--slot N", LangKey::kCliHelpSlot},     {"--serial SERIAL", LangKey::kCliHelpSerial},
    {"--token URI", LangKey::kCliHelpToken}, {"--json", LangKey::kCliHelpJson},
    {"--help, -h", LangKey::kCliHelpHelp},   {"--version", LangKey::kCliHelpVersion},
};

struct SecretRow {
    const char* variable;
    const char* fileOption;
    LangKey what;
};

// Each variable and file option is the pair that Parse names when it refuses a secret typed on the
// command line, so the two tables must change together.
constexpr SecretRow kSecrets[] = {
    {"IXA_PIN", "--pin-file FILE", LangKey::kCliHelpUserPin},
    {"IXA_SO_PIN", "--so-pin-file FILE", LangKey::kCliHelpSoPin},
    {"IXA_NEW_PIN", "--new-pin-file FILE", LangKey::kCliHelpNewUserPin},
    {"IXA_NEW_SO_PIN", "--new-so-pin-file FILE", LangKey::kCliHelpNewSoPin},
    {"IXA_PFX_PASSWORD", "--pfx-password-file FILE", LangKey::kCliHelpPfxPassword},
};

// The position in this array is the exit status printed beside the text, 0 to 4, so the order
// matters.
constexpr LangKey kExitCodes[] = {LangKey::kCliHelpExitOk, LangKey::kCliHelpExitRefused,
                                  LangKey::kCliHelpExitUsage, LangKey::kCliHelpExitNoToken,
                                  LangKey::kCliHelpExitFile};

// Text as wide as the column or wider still gets one space, so neighbouring columns do not run
// together.
std::string Padded(std::string_view text, std::size_t width) {
    const std::size_t columns = Columns(text);
    return std::string(text) + std::string(columns < width ? width - columns : 1, ' ');
}

} // namespace

std::string HelpText() {
    std::string out =
        Text(LangKey::kCliHelpUsage,
             {"ixa-admin [--slot N | --serial SERIAL | --token URI] [--json] COMMAND [OPTIONS]"}) +
        "\n\n" + Paragraph(LangKey::kCliHelpIntro) + "\n" + Text(LangKey::kCliHelpCommands) + "\n";
    for (const Row& row : kCommands) {
        out += Entry(row.syntax, row.text);
    }
    out += "\n" + Text(LangKey::kCliHelpGlobalOptions) + "\n";
    for (const Row& row : kGlobalOptions) {
        out += Entry(row.syntax, row.text);
    }
    out += "\n" + Paragraph(LangKey::kCliHelpEscapes) + "\n" + Paragraph(LangKey::kCliHelpSecrets);
    // No blank line before this one: the column names stay attached to the paragraph above and the
    // rows below.
    out += "  (" + Text(LangKey::kCliHelpSecretColumns) + ")\n";
    for (const SecretRow& row : kSecrets) {
        // With the indent, the last column starts at 2 + 19 + 27 = 48. These texts are not
        // wrapped, so a long one runs past kWidth.
        out += "  " + Padded(row.variable, 19) + Padded(row.fileOption, 27) + Text(row.what) + "\n";
    }
    out += Paragraph(LangKey::kCliHelpSecretFile) + "\n" + Paragraph(LangKey::kCliHelpFiles) + "\n" +
           Paragraph(LangKey::kCliHelpSettings) + "\n" + Text(LangKey::kCliHelpExitStatus) + "\n";
    for (std::size_t code = 0; code < std::size(kExitCodes); ++code) {
        // Two spaces, one digit and two spaces make the 5 columns given to Wrapped; a status of
        // two digits would need a wider indent.
        out += "  " + std::to_string(code) + "  " + Wrapped(Text(kExitCodes[code]), 5, 5);
    }
    // The example's commands are what a script types; only its comments are read.
    out += "\n" + Paragraph(LangKey::kCliHelpExample) +
           "  export IXA_MIDDLEWARE=BUILD/lib/libixa_softtoken.so  # " +
           Text(LangKey::kCliHelpExampleSofttoken) +
           "\n  ixa-softtoken create --no-so-pin                      # " +
           Text(LangKey::kCliHelpExampleBlank) +
           "\n"
           "  ixa-admin init --yes --label \"Office 12\" --so-pin-file so-pin.txt --pin-file first-pin.txt\n"
           "  ixa-admin change-pin --pin-file first-pin.txt --new-pin-file user-pin.txt\n"
           "  export IXA_PIN=$(cat user-pin.txt)\n"
           "  ixa-admin import-pfx employee.pfx --pfx-password-file pfx-password.txt\n"
           "  ixa-admin list\n"
           "  container=$(ixa-admin --json list |\n"
           "              python3 -c 'import json,sys; "
           "print(json.load(sys.stdin)[\"groups\"][0][\"container\"])')\n"
           "  ixa-admin export-cert --container \"$container\" -o back.cer\n"
           "  openssl pkcs12 -in employee.pfx -passin file:pfx-password.txt -nokeys -clcerts |\n"
           "      openssl x509 -outform DER | cmp - back.cer && echo \"" +
           Text(LangKey::kCliHelpExampleSame) + "\"\n";
    return out;
}

} // namespace cli
