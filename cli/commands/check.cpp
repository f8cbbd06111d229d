// ixa-admin check: every key container that breaks the rule the window marks groups by (a private key
// without its public key, a certificate without its private key, ...), and with --repair its repair.
#include "admin/container_check.h"
#include "admin/token_texts.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "text/visible_text.h"

#include <algorithm>
#include <unistd.h>

namespace cli {

namespace {

// These are the same three words that delete takes in --what, so a script can pass them on; change
// them in both places. The certificate case leaves the switch for the last return.
std::string PartWord(ContainerPart part) {
    switch (part) {
    case ContainerPart::kPublicKey:
        return "public";
    case ContainerPart::kPrivateKey:
        return "private";
    case ContainerPart::kCertificate:
        break;
    }
    return "cert";
}

// One table cell such as "private,cert". Each object adds its word, so two certificates give
// "cert,cert", and a finding without objects gives an empty cell.
std::string Objects(const ContainerFinding& finding) {
    std::string text;
    for (const ContainerObject& object : finding.objects) {
        text += (text.empty() ? "" : ",") + PartWord(object.part);
    }
    return text;
}

// The finding for scripts. The container name goes in as it is, without the escapes or the "-" of
// the table, so that it can be compared with other output.
Value FindingValue(const ContainerFinding& finding) {
    Value entry;
    entry.add("container", finding.container);
    entry.add("problem", ContainerFaultWord(finding.fault));
    entry.add("text", Text(ContainerFaultKey(finding.fault)));
    Value objects = Value::Array();
    for (const ContainerObject& object : finding.objects) {
        objects.push(Value::String(PartWord(object.part)));
    }
    entry.add("objects", std::move(objects));
    return entry;
}

// The order matters: a container that was not repairable is "left", not "failed". The code's name
// is added just when there is one to show; CKR_OK beside a failure would mislead.
std::string RepairWord(const RepairResult& result) {
    if (result.repaired) {
        return "repaired";
    }
    if (!result.repairable) {
        return "left";
    }
    return result.rv == CKR_OK ? "failed" : "failed (" + RvName(result.rv) + ")";
}

// Columns padded to their widest cell, the last one as it is. Names from the token are shown with
// visible escapes: a name may hold anything.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the list of widths only grows, so a short row doesn't drop
        // the widths of later columns.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Measured in UTF-16 units because UTF-8 bytes would count accented letters double:
            // "ê" is two bytes but one unit, and its row would be padded too little.
            widths[i] = std::max(widths[i], Utf8ToUtf16Bytewise(row[i]).size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) {
                // With a column 9 wide, a cell of 4 gets 9 - 4 + 2 = 7 blanks, and the widest cell
                // still gets 2. The subtraction can't wrap, as the width is the maximum over these
                // same cells.
                text += std::string(widths[i] - Utf8ToUtf16Bytewise(row[i]).size() + 2, ' ');
            }
        }
        text += "\n";
    }
    return text;
}

std::vector<ContainerFinding> ReadFindings(TokenContext& context) {
    std::optional<std::vector<ContainerFinding>> findings = CheckToken(context);
    // No value means the token could not be read whole, while an empty list means nothing was
    // found. Without this test a partial reading could pass for a token in order.
    if (!findings) {
        throw Error(kExitRefused, Text(LangKey::kCliNotReadWhole));
    }
    return std::move(*findings);
}

std::string ContainerCell(const ContainerFinding& finding) {
    // The dash keeps the first column visible for objects that have no container name.
    return finding.container.empty() ? "-" : VisibleText(finding.container);
}

} // namespace

void RunCheck(const Arguments& args, Value& report) {
    const bool repair = args.has("--repair");
    // The repair asks a question, and without a terminal nobody can answer it. This is settled
    // before the token is opened or a PIN is read.
    if (repair && !args.yes && !::isatty(STDIN_FILENO)) {
        throw Error(kExitUsage, Text(LangKey::kCliRepairNeedsYes));
    }
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    // Without the login, private objects would stay hidden and a container could look as if it had
    // lost its private key.
    LogIn(context, info, ReadSecretText(args, kUserPin));
    const std::vector<ContainerFinding> findings = ReadFindings(context);

    std::vector<std::vector<std::string>> rows = {
        {Text(LangKey::kCliColumnContainer), Text(LangKey::kCliColumnProblem),
         Text(LangKey::kCliColumnObjects), Text(LangKey::kCliColumnWhatIsWrong)}};
    Value problems = Value::Array();
    // Also taken by --repair when there is nothing to repair, so no question is asked then. Every
    // way through this block leaves the function.
    if (!repair || findings.empty()) {
        for (const ContainerFinding& finding : findings) {
            rows.push_back({ContainerCell(finding), ContainerFaultWord(finding.fault), Objects(finding),
                            Text(ContainerFaultKey(finding.fault))});
            problems.push(FindingValue(finding));
        }
        if (findings.empty()) {
            report.add("message", Text(LangKey::kCliAllWhole));
            // Scripts get an empty "problems" list rather than no member, so they can read it the
            // same way in both outcomes.
            if (args.json) {
                report.add("problems", std::move(problems));
            }
            return;
        }
        // Findings end the command as an error, so a script can tell from the exit status alone.
        // The list travels in the error's details.
        CommandError error =
            Error(kExitRefused, Text(LangKey::kCliProblemsFound, {std::to_string(findings.size())}));
        error.details.add("problems", std::move(problems));
        // The error carries the findings for scripts; people get them as a table, which has to be
        // written before the throw.
        if (!args.json) {
            WriteStandardOutput(Table(rows));
        }
        throw error;
    }

    // The question goes to the terminal once, for all the findings, as init asks before it wipes.
    if (!args.yes && !Confirmed(Text(LangKey::kCliRepairQuestion,
                                     {VisibleText(Utf16ToUtf8(TokenLabelText(info.label))),
                                      VisibleText(TokenSerial(info)), std::to_string(findings.size())}))) {
        throw Error(kExitUsage, Text(LangKey::kCliNotRepaired));
    }
    // Works on the very findings counted in the question, not on a new reading.
    const std::vector<RepairResult> results = RepairContainers(context, findings);
    // The heading gets its fifth column here, to match the repair word that ends each row below.
    rows.front().push_back(Text(LangKey::kCliColumnRepair));
    for (const RepairResult& result : results) {
        const ContainerFinding& finding = result.finding;
        rows.push_back({ContainerCell(finding), ContainerFaultWord(finding.fault), Objects(finding),
                        Text(ContainerFaultKey(finding.fault)), RepairWord(result)});
        Value entry = FindingValue(finding);
        entry.add("repair", RepairWord(result));
        problems.push(std::move(entry));
    }
    // What is left is read afresh: the repair's own account is not the token's.
    const std::vector<ContainerFinding> left = ReadFindings(context);
    // The verdict rests on the new reading alone: with nothing left the command succeeds even if a
    // row says "failed", and with something left it fails even if every row says "repaired".
    if (left.empty()) {
        // The table of what was done, then the verdict.
        if (args.json) {
            report.add("message", Text(LangKey::kCliAllWhole));
            report.add("problems", std::move(problems));
        } else {
            WriteStandardOutput(Table(rows));
            report.add("message", Text(LangKey::kCliAllWhole));
        }
        return;
    }
    CommandError error = Error(kExitRefused, Text(LangKey::kCliProblemsLeft, {std::to_string(left.size())}));
    // Two lists with different meanings: "problems" is what was found before, each with its repair
    // word, and "left" is what the second reading still found.
    error.details.add("problems", std::move(problems));
    Value leftValues = Value::Array();
    for (const ContainerFinding& finding : left) {
        leftValues.push(FindingValue(finding));
    }
    error.details.add("left", std::move(leftValues));
    if (!args.json) {
        WriteStandardOutput(Table(rows));
    }
    throw error;
}

} // namespace cli
