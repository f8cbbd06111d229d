// The grouping of a token's objects into the tree's groups, over a table filled by hand.
#include "admin/containers.h"
#include "base/utf.h"

#include <gtest/gtest.h>

namespace {

using Leaves = std::vector<ObjectKind>;
constexpr ObjectKind C = ObjectKind::kCertificate;
constexpr ObjectKind Pr = ObjectKind::kPrivateKey;
constexpr ObjectKind Pu = ObjectKind::kPublicKey;

// The table holds the container names and the listing the display names, in parallel arrays: the
// same place in both means the same object. The helpers write both sides together so that they
// cannot disagree. GoogleTest builds a new fixture for each test, so places a test does not fill
// stay as the two types initialise them.
class Grouping : public ::testing::Test {
protected:
    CertificateTable table;
    TokenListing listing;

    // Only the strings are set, no decoded certificate. A group made from such a place still has
    // hasCertificate true, while its certificate pointer is null.
    void Certificate(std::size_t place, std::u16string container, std::u16string name) {
        table.certContainers[place] = std::move(container);
        listing.certificateNames[place] = std::move(name);
    }
    void PublicKey(std::size_t place, std::u16string container, std::u16string label = u"") {
        table.publicKeyContainers[place] = std::move(container);
        listing.publicKeyNames[place] = std::move(label);
    }
    void PrivateKey(std::size_t place, std::u16string container, std::u16string label = u"") {
        table.privateKeyContainers[place] = std::move(container);
        listing.privateKeyNames[place] = std::move(label);
    }
};

// The {A} certificate at place 0 draws in the keys at place 1, so a container's objects need not
// share a place. The private key of {B} joins the public key's group and opens none of its own,
// which leaves four groups for seven objects.
TEST_F(Grouping, EachContainerIsOneGroupInTheTreesOrder) {
    Certificate(0, u"{A}", u"Alpha");
    PrivateKey(0, u"{B}", u"key B");
    PublicKey(0, u"{B}", u"pub B");
    PrivateKey(1, u"{A}");
    PublicKey(1, u"{A}");
    PrivateKey(2, u"{C}", u"lone key");
    PublicKey(3, u"{D}", u"pub D");

    const std::vector<ContainerGroup> groups = GroupContainers(table, listing);
    // This has to be an ASSERT: the indexing below would read past the end of a shorter vector.
    ASSERT_EQ(groups.size(), 4u);
    // Place 0: the certificate's group, then the public key's group of place 0.
    EXPECT_EQ(groups[0].name, u"Alpha");
    EXPECT_EQ(groups[0].container, u"{A}");
    EXPECT_TRUE(groups[0].hasCertificate);
    EXPECT_EQ(groups[0].leaves, (Leaves{C, Pr, Pu}));
    // With both keys present and no certificate, the public key's label names the group, not "key
    // B".
    EXPECT_EQ(groups[1].name, u"pub B");
    EXPECT_FALSE(groups[1].hasCertificate);
    EXPECT_EQ(groups[1].leaves, (Leaves{Pr, Pu}));
    // A private key alone, then a public key alone.
    EXPECT_EQ(groups[2].name, u"lone key");
    EXPECT_EQ(groups[2].leaves, (Leaves{Pr}));
    EXPECT_EQ(groups[3].name, u"pub D");
    EXPECT_EQ(groups[3].leaves, (Leaves{Pu}));
}

TEST_F(Grouping, ACertificateGroupShowsEveryKeyOfItsContainerPlaceByPlace) {
    Certificate(0, u"{A}", u"Alpha");
    PrivateKey(0, u"{A}");
    PrivateKey(1, u"{A}");
    PublicKey(1, u"{A}");
    const std::vector<ContainerGroup> groups = GroupContainers(table, listing);
    ASSERT_EQ(groups.size(), 1u);
    // Place 0 adds one private key, place 1 a private and a public one, all after the certificate.
    EXPECT_EQ(groups[0].leaves, (Leaves{C, Pr, Pr, Pu}));
    EXPECT_EQ(groups[0].Count(Pr), 2u);
    EXPECT_EQ(groups[0].Count(Pu), 1u);
}

TEST_F(Grouping, AGroupWithoutANameIsNamedByItsContainer) {
    Certificate(0, u"{0AECF5DA}", u""); // a certificate without a CN, or one that did not decode
    PrivateKey(1, u"{keys}", u"");
    const std::vector<ContainerGroup> groups = GroupContainers(table, listing);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, u"{0AECF5DA}");
    EXPECT_EQ(groups[0].certificate, nullptr);
    EXPECT_EQ(groups[1].name, u"{keys}");
}

TEST(GroupName, AMissingOrStandInNameGivesTheContainer) {
    const struct {
        std::u16string name;
        std::u16string shown;
    } cases[] = {
        {u"Alpha", u"Alpha"},
        {u"", u"{C}"},
        {u"  \u00A0", u"{C}"}, // nothing a reader could see
        {std::u16string(kLabelNull), u"{C}"},
        {std::u16string(kLabelNotString), u"{C}"},
        {u" [!! NULL !!]", u" [!! NULL !!]"}, // only the stand-ins themselves
        {u" Beta ", u" Beta "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupName(c.name, u"{C}"), c.shown) << Utf16ToUtf8(c.name);
    }
}

TEST_F(Grouping, KeysWhoseLabelHadNoValueAreNamedByTheirContainer) {
    PublicKey(0, u"{pub}", std::u16string(kLabelNull));
    PrivateKey(1, u"{priv}", std::u16string(kLabelNotString));
    const std::vector<ContainerGroup> groups = GroupContainers(table, listing);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, u"{pub}");
    EXPECT_EQ(groups[1].name, u"{priv}");
}

// Two certificates of one container count as two: 2 + 1 + 1 gives the total of 4, and the public
// key of {B} stays out.
TEST_F(Grouping, CountsAndTheCertificateOfAContainer) {
    Certificate(0, u"{A}", u"Alpha");
    Certificate(1, u"{A}", u"Alpha again");
    PrivateKey(0, u"{A}");
    PublicKey(4, u"{A}");
    PublicKey(5, u"{B}");
    const ContainerCounts counts = CountContainer(table, u"{A}");
    EXPECT_EQ(counts.certificates, 2u);
    EXPECT_EQ(counts.privateKeys, 1u);
    EXPECT_EQ(counts.publicKeys, 1u);
    EXPECT_EQ(counts.total(), 4u);
    EXPECT_EQ(ContainerCertificate(table, u"{A}"), nullptr) << "no place holds a decoded certificate";
    EXPECT_EQ(CountContainer(table, u"{a}").total(), 0u) << "names compare case and all";
}

} // namespace
