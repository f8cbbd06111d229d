// ixa-admin delete: the certificates page's deletion of a group, or of some classes of its objects.
#include "admin/containers.h"
#include "base/utf.h"
#include "cli/command_support.h"

namespace cli {

namespace {

// Without --what the default value of ObjectKinds is handed on unchanged. With it, every class
// starts as false and has to be named to be deleted.
ObjectKinds KindsArgument(const Arguments& args) {
    if (!args.has("--what")) {
        return {};
    }
    ObjectKinds what{false, false, false};
    // The added comma lets the last word end like the others: "cert,private" becomes
    // "cert,private," and is cut into "cert" and "private". An empty value becomes one empty word,
    // which is refused below.
    const std::string list = args.get("--what") + ",";
    for (std::size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
         start = comma + 1) {
        const std::string kind = list.substr(start, comma - start);
        if (kind == "cert") {
            what.certificates = true;
        } else if (kind == "public") {
            what.publicKeys = true;
        } else if (kind == "private") {
            what.privateKeys = true;
        } else {
            throw Error(kExitUsage, Text(LangKey::kCliWhatValues, {kind}));
        }
    }
    return what;
}

} // namespace

void RunDelete(const Arguments& args, Value& report) {
    const std::u16string container = ContainerArgument(args);
    // Both arguments are read before the token is opened, so a misspelt class ends the command
    // with nothing deleted.
    const ObjectKinds what = KindsArgument(args);
    TokenContext context;
    OpenAndLogIn(args, context);
    const DeleteReport deleted = DeleteContainerObjects(context, container, what);
    // A count of zero is ambiguous: the reading may have failed or the container may be empty.
    // This test must come before the next one, which would otherwise call an unread token empty.
    if (deleted.before.total() == 0 && !deleted.readBack) {
        throw Error(kExitRefused, Text(LangKey::kCliTokenNotRead));
    }
    if (deleted.before.total() == 0) {
        throw Error(kExitRefused, Text(LangKey::kCliContainerEmpty, {Utf16ToUtf8(container)}));
    }
    // Both counts are made signed before the subtraction: 2 before and 0 after gives 2, and should
    // more be counted afterwards, the result is negative instead of a huge unsigned number.
    const auto gone = [](std::size_t before, std::size_t after) {
        return static_cast<long long>(before) - static_cast<long long>(after);
    };
    report.add("container", Utf16ToUtf8(container));
    report.add("deletedCertificates", gone(deleted.before.certificates, deleted.after.certificates));
    report.add("deletedPublicKeys", gone(deleted.before.publicKeys, deleted.after.publicKeys));
    report.add("deletedPrivateKeys", gone(deleted.before.privateKeys, deleted.after.privateKeys));
    if (!deleted.complete) {
        CommandError error =
            Error(kExitRefused, Text(deleted.readBack ? LangKey::kCliObjectsKept : LangKey::kCliNotReadBack));
        // Copies the report filled above, so the error still tells how much was deleted; the
        // counts have to be added before this line. The message depends on whether the token could
        // be read again.
        error.details = report;
        throw error;
    }
}

} // namespace cli
