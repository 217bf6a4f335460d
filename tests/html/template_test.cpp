/*
 * Checks a Mustache-style template engine: Template::Parse turns text into a page once, and
 * Execute then fills it from a Data object and appends the result to a string. The render helper
 * does both steps for tests that compare output. Data holds single values and lists by name and
 * may sit on top of a shared parent, which is searched for names the upper layer lacks. The later
 * tests cover error messages, the page's name, appending and several threads using one page.
 */
#include "html/template.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::html {
namespace {

std::string render(std::string_view text, const Data& data) {
    const auto page = Template::Parse("test", text);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page)
        return {};
    std::string out;
    const auto done = page->Execute(out, data);
    EXPECT_TRUE(done) << done.error().Message();
    return out;
}

TEST(Template, EscapesEveryInsertedValueWhateverTheTag) {
    Data data;
    data.Set("V", R"(a&b <i> "q" 'a' &amp;)");
    data.SetList("L", std::array<std::string_view, 1>{"<\"'&>"});
    constexpr std::string_view want = "a&amp;b &lt;i&gt; &#34;q&#34; &#39;a&#39; &amp;amp;";

    struct Case {
        std::string_view text;
        std::string want;
    };

    // Triple braces and the & tag give raw output in standard Mustache; here they escape like the
    // plain tag. Text that already holds an entity is escaped again, so &amp; becomes &amp;amp;.
    const Case cases[] = {
        {"{{V}}", std::string(want)},
        {"{{{V}}}", std::string(want)},
        {"{{& V}}", std::string(want)},
        {"<input value=\"{{V}}\">", "<input value=\"" + std::string(want) + "\">"},
        {"{{#L}}{{.}}|{{{.}}}{{/L}}", "&lt;&#34;&#39;&amp;&gt;|&lt;&#34;&#39;&amp;&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(render(c.text, data), c.want);
    }
}

TEST(Template, RendersListsAndTheirAbsence) {
    constexpr std::array<std::string_view, 3> colours{"red", "green", "Tórshavn"};
    Data data;
    data.SetList("Colours", colours);
    data.SetList("None", std::span<const std::string_view>());
    data.Set("Title", "Pick");

    struct Case {
        std::string_view text;
        std::string_view want;
    };

    // Inside a section {{.}} is the current item, and other names such as Title are still found
    // outside it. An empty list and a missing name both skip the section and show the inverted
    // one. In the last case a section tag alone on its line takes its line feed with it, so no
    // blank lines appear.
    const Case cases[] = {
        {"{{#Colours}}<option value=\"{{.}}\">{{.}}</option>{{/Colours}}",
         "<option value=\"red\">red</option><option value=\"green\">green</option>"
         "<option value=\"Tórshavn\">Tórshavn</option>"},
        {"{{#Colours}}{{Title}}:{{.}} {{/Colours}}", "Pick:red Pick:green Pick:Tórshavn "},
        {"{{#None}}x{{/None}}{{^None}}empty{{/None}}", "empty"},
        {"{{^Colours}}empty{{/Colours}}", ""},
        {"[{{Missing}}]{{#Missing}}x{{/Missing}}{{^Missing}}none{{/Missing}}", "[]none"},
        {"<ul>\n{{#Colours}}\n<li>{{.}}</li>\n{{/Colours}}\n</ul>\n",
         "<ul>\n<li>red</li>\n<li>green</li>\n<li>Tórshavn</li>\n</ul>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(render(c.text, data), c.want);
    }
}

TEST(Template, LayersPerRequestValuesOverSharedOnes) {
    auto shared = std::make_shared<Data>();
    shared->Set("Title", "Shared");
    shared->Set("Footer", "bye");
    shared->SetList("Items", std::array<std::string_view, 2>{"a", "b"});

    Data first(shared);
    first.Set("Title", "First");
    first.Set("Version", "v1");
    Data second(shared);
    second.Set("Version", "v2");

    constexpr std::string_view text = "{{Title}} {{Version}} {{#Items}}{{.}}{{/Items}} {{Footer}}";
    EXPECT_EQ(render(text, first), "First v1 ab bye");
    EXPECT_EQ(render(text, second), "Shared v2 ab bye");
    EXPECT_EQ(render(text, *shared), "Shared  ab bye");

    // Three layers: Version comes from third, Title from what was first, Footer from shared. first
    // is moved from here and must not be rendered again.
    Data third(std::make_shared<const Data>(std::move(first)));
    third.Set("Version", "v3");
    EXPECT_EQ(render(text, third), "First v3 ab bye");
}

TEST(Template, NeverReadsAValueAsTemplateText) {
    Data data;
    data.Set("Secret", "hidden");
    data.Set("Payload", "{{Secret}}");
    EXPECT_EQ(render("[{{> Payload}}][{{Payload}}][{{{Payload}}}]", data),
              "[][{{Secret}}][{{Secret}}]");
}

TEST(Template, ParseReportsTheEnginesMessage) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };

    // The number is the offset at which the reported tag opens: in the fifth case the delimiter
    // change takes up offsets 0 to 10, so <%Title starts at 11. For mismatched names the section
    // left open is reported, not the closing tag.
    const Case cases[] = {
        {"ab {{Title", "Unclosed tag at 3"},
        {"{{#Items}}x", "Unclosed section \"Items\" at 0"},
        {"x{{/Items}}", "Unopened section \"Items\" at 1"},
        {"{{#A}}{{/B}}", "Unclosed section \"A\" at 0"},
        {"{{=<% %>=}}<%Title", "Unclosed tag at 11"},
        {"{{=<%=}}", "Invalid set delimiter tag at 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto page = Template::Parse("index.html", c.text);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().Message(), c.want);
    }
}

TEST(Template, ExecuteAppendsAndKeepsTheName) {
    const auto page = Template::Parse("index.html", "<b>{{V}}</b>");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Name(), "index.html");
    Data data;
    data.Set("V", "1");
    std::string out = "head:";
    ASSERT_TRUE(page->Execute(out, data));
    ASSERT_TRUE(page->Execute(out, data));
    EXPECT_EQ(out, "head:<b>1</b><b>1</b>");
}

TEST(Template, OneTemplateServesManyThreads) {
    const auto page = Template::Parse("page", "{{#Items}}{{.}},{{/Items}}{{Who}}");
    ASSERT_TRUE(page);
    auto shared = std::make_shared<Data>();
    shared->SetList("Items", std::array<std::string_view, 3>{"x", "y", "z"});

    constexpr int threads = 4;
    // Sized before the workers start, so that they write to separate elements with no lock and no
    // reallocation.
    std::vector<std::string> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Data data(shared);
                data.Set("Who", std::to_string(t));
                std::string out;
                // The first round stores the text that later rounds must repeat; a failure leaves
                // a word that the final check rejects.
                if (!page->Execute(out, data) || (i > 0 && out != got[t])) {
                    got[t] = "mismatch";
                    return;
                }
                got[t] = out;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(got[t], "x,y,z," + std::to_string(t));
}

}  // namespace
}  // namespace quorvel::html
