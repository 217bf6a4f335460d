/*
 * Exercises the account store and its credential check through environment settings. Passwords
 * places the two settings in the process environment, and NewStaticUserStore reads them while
 * building the store, so a test creates its Passwords object first. ValidateCredentials fills in
 * ID and role on a match, which is why the record is inspected as well as the result. The
 * environment is shared by the whole process, so these tests must not run side by side in one
 * process.
 */
#include "auth/users.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::auth {
namespace {

// Sets or clears the two password settings for one test and restores them after.
class Passwords {
public:
    // nullopt removes the variable, while an empty string sets it to nothing;
    // BlankSettingsMeanNoLogin needs both states.
    Passwords(std::optional<std::string> reader, std::optional<std::string> admin) {
        set("READER_PASSWORD", reader);
        set("ADMIN_PASSWORD", admin);
    }

    // Both variables are left unset, whatever they held before the test.
    ~Passwords() {
        unsetenv("READER_PASSWORD");
        unsetenv("ADMIN_PASSWORD");
    }

    // A copy would clear the settings in its own destructor while the original still relied on
    // them.
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;

private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
};

TEST(ValidateCredentials, AcceptsOnlyTheExactNameAndPassword) {
    const Passwords settings("read-pw", "admin-pw");
    const auto store = NewStaticUserStore();

    struct Case {
        std::string_view name;
        models::ValidateUser input;
        bool ok;
        models::ValidateUser want;  // the record after the check
    };

    // In the refused rows want equals input, ID and role included, so a failed check must leave
    // the record as it came: the row sent with ID 99 and name Reader keeps 99 and Admin. The
    // accepted rows carry the account's own values, so 99 and Admin turn into 1 and Reader.
    const Case cases[] = {
        {"reader",
         {.UserName = "reader", .Password = "read-pw"},
         true,
         {.ID = 1, .UserName = "reader", .Password = "read-pw", .Role = "Reader"}},
        {"admin",
         {.UserName = "admin", .Password = "admin-pw"},
         true,
         {.ID = 2, .UserName = "admin", .Password = "admin-pw", .Role = "Admin"}},
        {"client id and role overwritten on success",
         {.ID = 99, .UserName = "reader", .Password = "read-pw", .Role = "Admin"},
         true,
         {.ID = 1, .UserName = "reader", .Password = "read-pw", .Role = "Reader"}},
        {"capitalised name",
         {.ID = 99, .UserName = "Reader", .Password = "read-pw", .Role = "Admin"},
         false,
         {.ID = 99, .UserName = "Reader", .Password = "read-pw", .Role = "Admin"}},
        {"upper-case name",
         {.UserName = "READER", .Password = "read-pw"},
         false,
         {.UserName = "READER", .Password = "read-pw"}},
        {"name with leading space",
         {.UserName = " reader", .Password = "read-pw"},
         false,
         {.UserName = " reader", .Password = "read-pw"}},
        {"password with trailing space",
         {.ID = 5, .UserName = "reader", .Password = "read-pw ", .Role = "Guest"},
         false,
         {.ID = 5, .UserName = "reader", .Password = "read-pw ", .Role = "Guest"}},
        {"password prefix",
         {.UserName = "reader", .Password = "read-p"},
         false,
         {.UserName = "reader", .Password = "read-p"}},
        {"other account's password",
         {.UserName = "reader", .Password = "admin-pw"},
         false,
         {.UserName = "reader", .Password = "admin-pw"}},
        {"empty password", {.UserName = "admin", .Password = ""}, false, {.UserName = "admin"}},
        {"empty name", {.UserName = "", .Password = "read-pw"}, false, {.Password = "read-pw"}},
        {"nothing sent", {}, false, {}},
        {"unknown name",
         {.UserName = "root", .Password = "read-pw"},
         false,
         {.UserName = "root", .Password = "read-pw"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::ValidateUser user = c.input;
        const auto got = ValidateCredentials(*store, user);
        EXPECT_EQ(static_cast<bool>(got), c.ok);
        // A wrong name and a wrong password give the same message, so the text does not tell a
        // caller which accounts exist.
        if (!got) {
            EXPECT_EQ(got.error().Message(), "credentials invalid");
        }
        EXPECT_EQ(user, c.want);
    }
}

TEST(NewStaticUserStore, BlankSettingsMeanNoLogin) {
    struct Case {
        std::string_view name;
        std::optional<std::string> readerSetting;
        std::string_view tried;
    };

    // A setting that trims to nothing must disable the account and not become an empty password:
    // with blanks set, both the empty text and the blanks themselves are refused.
    const Case cases[] = {
        {"unset, empty password tried", std::nullopt, ""},
        {"unset, some password tried", std::nullopt, "anything"},
        {"empty setting", "", ""},
        {"blank setting, empty password tried", " \t\n", ""},
        {"blank setting, the blank text tried", " \t\n", " \t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that its destructor clears the settings before the next row
        // sets its own.
        const Passwords settings(c.readerSetting, "admin-pw");
        const auto store = NewStaticUserStore();

        models::ValidateUser reader{.UserName = "reader", .Password = std::string(c.tried)};
        const auto got = ValidateCredentials(*store, reader);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "credentials invalid");

        // The other account is not affected.
        models::ValidateUser admin{.UserName = "admin", .Password = "admin-pw"};
        EXPECT_TRUE(ValidateCredentials(*store, admin));
        EXPECT_EQ(admin.ID, 2);
    }
}

TEST(NewStaticUserStore, TrimsThePasswordSettings) {
    const Passwords settings("  read-pw\t", "\nadmin pw ");
    const auto store = NewStaticUserStore();

    struct Case {
        std::string_view user;
        std::string_view password;
        bool ok;
    };

    // Trimming applies to the setting and not to what the user types: the padded text is refused
    // even though it equals the raw setting. Inner space stays, so "admin pw" passes and "adminpw"
    // fails.
    const Case cases[] = {
        {"reader", "read-pw", true}, {"reader", "  read-pw\t", false},
        {"admin", "admin pw", true}, {"admin", "\nadmin pw ", false},
        {"admin", "adminpw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        models::ValidateUser user{.UserName = std::string(c.user),
                                  .Password = std::string(c.password)};
        EXPECT_EQ(static_cast<bool>(ValidateCredentials(*store, user)), c.ok);
    }
}

TEST(NewStaticUserStore, ReadsTheSettingsWhenBuilt) {
    // Declared outside the block so the store outlives the settings it was built from.
    std::shared_ptr<UserStore> store;
    {
        const Passwords settings("first", "admin-pw");
        store = NewStaticUserStore();
    }
    // From here the variable reads "second", so accepting "first" shows that the store kept the
    // value from its construction.
    const Passwords later("second", "admin-pw");
    models::ValidateUser first{.UserName = "reader", .Password = "first"};
    models::ValidateUser second{.UserName = "reader", .Password = "second"};
    EXPECT_TRUE(ValidateCredentials(*store, first));
    EXPECT_FALSE(ValidateCredentials(*store, second));
}

}  // namespace
}  // namespace quorvel::auth
