// A software token in a private directory holding key containers as the certificates page lists
// them: in each, a certificate of a Vietnamese company (tax code in UID) and its RSA key pair. The
// middleware setting points at the software token, its PIN derivation at the low cost, and a context
// is logged in as the user.
#pragma once

#include "token/context.h"

#include <string>

// Writes `containers` key containers as the class comment says through a logged-in context.
void FillContainers(TokenContext& context, int containers);

class ContainerToken {
public:
    static constexpr char16_t kUserPin[] = u"123456";

    explicit ContainerToken(int containers);
    ~ContainerToken();
    ContainerToken(const ContainerToken&) = delete;
    ContainerToken& operator=(const ContainerToken&) = delete;

    int containers() const { return containers_; }
    // The logged-in context that filled the token.
    TokenContext& context() { return context_; }

private:
    std::string dir_;
    int containers_;
    TokenContext context_;
};
