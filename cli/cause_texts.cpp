/*
 * Turns the values that file reading, file writing, secret input and URI parsing report into text
 * for the user. The functions build on each other: SecretUnavailableText takes the cause of an
 * unreadable file from ReadFailureText, and both file functions hand the error number to
 * ErrorNumberText when the status alone does not tell the cause. A value that leaves a switch
 * without a text gets a more general one below it. No state is kept between calls.
 */
#include "cli/cause_texts.h"

#include "cli/command_support.h"

#include <cerrno>
#include <cstring>

namespace cli {

// `error` is an errno value the caller has saved; errno itself is not read here, so calls made in
// between cannot change the answer.
std::string ErrorNumberText(int error) {
    switch (error) {
    case ENOENT:
        return Text(LangKey::kCliNoSuchFile);
    case ENOTDIR:
        return Text(LangKey::kCliPathNotFolder);
    case EACCES:
    case EPERM:
        return Text(LangKey::kCliNoPermission);
    case EISDIR:
        return Text(LangKey::kCliIsFolder);
    case ELOOP:
        return Text(LangKey::kCliTooManyLinks);
    case ENAMETOOLONG:
        return Text(LangKey::kCliNameTooLong);
    case ENOSPC:
    // A used-up quota reads as a full disk, though the disk itself may have room.
    case EDQUOT:
        return Text(LangKey::kCliDiskFull);
    case EROFS:
        return Text(LangKey::kCliReadOnlyFileSystem);
    case EIO:
        return Text(LangKey::kCliInputOutputError);
    case EPIPE:
        return Text(LangKey::kCliBrokenPipe);
    default:
        // These words come from the C library, not the language file. The returned string is a
        // copy, so a later strerror call cannot change it.
        return std::strerror(error);
    }
}

// `limit` must be the one the read was made with, since the text for TooLarge prints it.
std::string ReadFailureText(const FileReadResult& result, std::size_t limit) {
    using Status = FileReadResult::Status;
    switch (result.status) {
    case Status::Read:
        return {};
    case Status::NotRegular:
        return Text(result.error == EISDIR ? LangKey::kCliIsFolder : LangKey::kCliNotRegularFile);
    case Status::Link:
        return Text(LangKey::kCliLinkNotFollowed);
    case Status::ForeignOwner:
        return Text(LangKey::kCliOtherUsersFile);
    case Status::TooLarge:
        return Text(LangKey::kCliLargerThan, {std::to_string(limit)});
    // These have no text of their own, so the error number decides: Missing with ENOENT gives the
    // "no such file" text.
    case Status::Missing:
    case Status::Failed:
    case Status::Unchanged:
        break;
    }
    // Zero means that no error number was recorded. ErrorNumberText would pass it to strerror,
    // which has no failure to describe for 0.
    return result.error != 0 ? ErrorNumberText(result.error) : Text(LangKey::kCliCannotBeRead);
}

std::string WriteFailureText(const FileWriteResult& result) {
    switch (result.status) {
    case FileWriteResult::Status::Written:
        return {};
    case FileWriteResult::Status::NotRegular:
        // The number is read differently here than in ErrorNumberText: with NotRegular, ELOOP
        // means a link that was not followed, not too many links.
        return Text(result.error == ELOOP    ? LangKey::kCliLinkNotFollowed
                    : result.error == EISDIR ? LangKey::kCliIsFolder
                                             : LangKey::kCliNeverReplaced);
    case FileWriteResult::Status::Failed:
        break;
    }
    return result.error != 0 ? ErrorNumberText(result.error) : Text(LangKey::kCliCannotBeWritten);
}

std::string SecretUnavailableText(const SecretUnavailable& refusal, const std::string& name,
                                  const std::string& environment, const std::string& fileOption) {
    using Reason = SecretUnavailable::Reason;
    using From = SecretUnavailable::From;
    // The longest secret line, used for kLineTooLong only. It is not `refusal.limit`, which
    // belongs to the file read and goes to ReadFailureText.
    const std::string limit = std::to_string(kMaxSecretLine);
    switch (refusal.reason) {
    case Reason::kNotGiven:
        return Text(LangKey::kCliSecretNotGiven, {name, environment, fileOption});
    case Reason::kNoTerminal:
        return Text(LangKey::kCliNoTerminal, {name});
    case Reason::kNothingTyped:
        return Text(LangKey::kCliNothingTyped, {name});
    case Reason::kUnreadable: {
        std::string cause = ReadFailureText(refusal.read, refusal.limit);
        // Covers a folder as well, whose status is also NotRegular. The hint follows the cause in
        // parentheses; a refused link has the status Link and gets none.
        if (refusal.read.status == FileReadResult::Status::NotRegular) {
            cause += " (" + Text(LangKey::kCliSecretUseDash) + ")";
        }
        return Text(LangKey::kCliSecretUnreadable, {name, refusal.path, cause});
    }
    case Reason::kEmpty:
        // The two texts number their values differently: %1 is the path in the file's text and the
        // secret's name in the other.
        return refusal.from == From::kFile ? Text(LangKey::kCliSecretFileEmpty, {refusal.path, name})
                                           : Text(LangKey::kCliSecretStdinEmpty, {name});
    case Reason::kLineTooLong:
        if (refusal.from == From::kTerminal) {
            return Text(LangKey::kCliTypedLineTooLong, {limit});
        }
        return Text(LangKey::kCliSecretLineTooLong,
                    {refusal.from == From::kFile ? refusal.path : Text(LangKey::kCliStandardInput), limit});
    }
    // Reached only by a reason without a case above; the exception's own words then stand in.
    return refusal.what();
}

std::string UriErrorText(const p11::UriError& error) {
    using enum p11::UriError::Kind;
    switch (error.kind) {
    case kNone:
        return {};
    case kNoScheme:
        return Text(LangKey::kCliUriNoScheme);
    case kFragment:
        return Text(LangKey::kCliUriFragment);
    case kNotAttribute:
        // The query of a PKCS#11 URI can carry a PIN (pin-value), so its text quotes nothing of
        // what was found, while the path's text does.
        return error.inQuery ? Text(LangKey::kCliUriQueryNotAttribute)
                             : Text(LangKey::kCliUriPathNotAttribute, {error.text});
    case kGivenTwice:
        return Text(LangKey::kCliGivenTwice, {error.name});
    case kUnknownAttribute:
        return Text(error.inQuery ? LangKey::kCliUriUnknownQueryAttribute : LangKey::kCliUriUnknownAttribute,
                    {error.name});
    case kBadPercent:
        return Text(LangKey::kCliUriBadPercent, {error.name});
    case kUnencoded: {
        // As above, a byte from the query is not shown, only the attribute's name.
        if (error.inQuery) {
            return Text(LangKey::kCliUriQueryMustEncode, {error.name});
        }
        const char byte = static_cast<char>(error.byte);
        // A space gets a word because it would be invisible between quotes. Bytes 0x21 to 0x7E are
        // shown quoted, such as '#'; a control byte or one from 0x7F up gets a general word.
        const std::string what = error.byte == ' '                        ? Text(LangKey::kCliUriSpace)
                                 : error.byte > 0x20 && error.byte < 0x7F ? "'" + std::string(1, byte) + "'"
                                                                          : Text(LangKey::kCliUriByte);
        // The last value is the byte's encoded form, %20 for a space. Text does not scan inserted
        // values, or the "%2" in it would be taken for the second placeholder.
        return Text(LangKey::kCliUriMustEncode, {error.name, what, p11::PercentEncode({&byte, 1}, true)});
    }
    case kBadType:
        return Text(LangKey::kCliUriBadType, {error.text});
    case kBadSlotId:
        return Text(LangKey::kCliUriBadSlotId, {error.text});
    case kBadLibraryVersion:
        return Text(LangKey::kCliUriBadLibraryVersion, {error.text});
    }
    return p11::DescribeUriError(error);
}

} // namespace cli
