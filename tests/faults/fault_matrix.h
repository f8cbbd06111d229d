// The generated fault matrix: an operation is run once as it should go, its middleware calls are
// taken from the fault wrapper's log, and then it is run again once for every recorded call and every
// answer in kAnswers, with only that call failing. After each run the token is read back and must be
// in a state that the untouched token or the successful run had.
//
// An operation is one table row: a name, the PINs that may log in afterwards, how to prepare its token
// and how to run it. The calls are never listed by hand, so the matrix grows with the operation.
//
//     faultmatrix::Matrix matrix(env);
//     const auto figures = matrix.Run(operation);
//     EXPECT_TRUE(figures.problems.empty()) << figures.Report();
#pragma once

#include "tests/support/token_environment.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace faultmatrix {

// The answers each recorded call is made to give in turn.
inline constexpr CK_RV kAnswers[] = {CKR_DEVICE_REMOVED, CKR_GENERAL_ERROR, CKR_SESSION_HANDLE_INVALID,
                                     CKR_HOST_MEMORY, CKR_TOKEN_NOT_PRESENT};

std::string RvText(CK_RV rv);

// One failing call: the nth call of an entry, counted from the start of the operation; with `repeat`,
// that call and every later call of the entry (a token that keeps refusing, which a caller's retry
// does not get past).
struct Fault {
    std::string entry;
    unsigned long nth = 0;
    CK_RV rv = CKR_OK;
    bool repeat = false;
    std::string Describe() const;
};

// Call N of a recorded log as the wrapper's rules count it: the k-th call of its entry.
std::vector<Fault> FaultsOf(const std::vector<std::string>& log, CK_RV rv);

// What a run of an operation says about itself.
struct Outcome {
    // True when the operation reported success, false for a reported failure, empty when it reports
    // nothing (a listing).
    std::optional<bool> succeeded;
    // What the operation's own checks found wrong (a message a page may not show, an exit status
    // that hides a failure); empty when all is well.
    std::string problem;
};

// The PINs that may be in force after the operation, in the order they are tried.
struct Pins {
    std::vector<std::string> user;
    std::vector<std::string> so; // empty: the SO PIN is not checked
};

// The token as a fresh session sees it through the middleware.
struct Snapshot {
    struct Object {
        CK_OBJECT_CLASS cls = 0;
        std::string label;
        std::string id; // hex
        std::string container;
        std::string value; // certificates: a digest of CKA_VALUE, so a replaced certificate shows
        auto operator<=>(const Object&) const = default;
    };
    std::string problem; // the token could not be read; empty when it could
    std::string label;
    CK_FLAGS flags = 0;
    int userPin = -1; // index in Pins::user of the PIN that logs in; -1 none
    int soPin = -1;
    std::vector<Object> objects; // sorted; private ones only when a user PIN logged in

    bool operator==(const Snapshot&) const = default;
    std::string Describe() const;
};

// Finalises the middleware, reads the token afresh (plugged in the first slot) and finalises again.
// Container names not in `known` read as "(new)": a new container gets a random name each run, and the
// CKA_ID of a key in it reads so too, since a key generated on the token differs each run.
Snapshot TakeSnapshot(const testsupport::SoftTokenEnvironment& env, const Pins& pins,
                      const std::vector<std::string>& known = {});
// Containers that hold a private key but no public key.
std::string HalfWrittenContainers(const Snapshot& snapshot);
// True when `between` is `from` with some of the objects gone that are gone in `to`, and nothing else.
bool PartWayRemoved(const Snapshot& between, const Snapshot& from, const Snapshot& to);

struct Operation {
    std::string name;
    Pins pins;
    // Makes the token and whatever the operation works on. Runs before every run of the operation;
    // the middleware calls it makes are not part of the matrix.
    std::function<void()> prepare;
    // Runs the operation once; `fault` is null on the recorded run.
    std::function<Outcome(const Fault* fault)> run;
    // Answers to use (default: all of kAnswers).
    std::vector<CK_RV> answers;
    // The operation destroys several objects one call at a time, which no token does as one step: a
    // failure may also leave part of them destroyed, as long as no container is left half-written.
    bool removesSeveral = false;
    // Each fault is also run repeating: from its call on, every call of its entry fails.
    bool repeatingFaults = false;
};

struct Figures {
    std::string operation;
    std::size_t calls = 0;
    std::size_t answers = 0;
    std::size_t cases = 0;
    std::vector<std::string> problems;
    std::string Report() const;
};

class Matrix {
public:
    explicit Matrix(const testsupport::SoftTokenEnvironment& env) : env_(env) {}
    Figures Run(const Operation& operation);

private:
    const testsupport::SoftTokenEnvironment& env_;
};

// Removes every token of the environment's directory (after finalising the middleware) and creates
// one with these settings; returns its id.
std::string FreshToken(const testsupport::SoftTokenEnvironment& env,
                       const softtoken::NewTokenSettings& settings);

// Adds one line per operation to the figures file named by IXA_FAULT_MATRIX_FIGURES, if set, so a
// run can report the matrix's size.
void RecordFigures(const Figures& figures);

} // namespace faultmatrix
