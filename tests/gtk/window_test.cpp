// The GTK backend with real webviews: built-in pages, page commands, custom schemes, channels
// and the access check, as a page in WebKit exercises them.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "framework/commands.h"
#include "framework/context/access.h"
#include "framework/detail/channels.h"
#include "framework/menu.h"
#include "framework/window.h"
#include "support.h"

// WebKit makes a JavaScript context in this process when it hands back the value a script ended
// with. The program reads no such value, so it should never need one: counted here by standing in
// for JavaScriptCore's function, which WebKit calls through the dynamic linker.
namespace {
std::atomic<int> javascript_contexts_made { 0 };
}

extern "C" void* JSGlobalContextCreate(void* global_class)
{
    ++javascript_contexts_made;
    static auto* const made = reinterpret_cast<void* (*)(void*)>(dlsym(RTLD_NEXT, "JSGlobalContextCreate"));
    return made(global_class);
}

namespace quenderly::framework {
namespace {

using testing::PageServer;
using testing::run_app;
using testing::TemporaryFolder;

nlohmann::json object_args(PageCommand const& command)
{
    auto const* args = std::get_if<nlohmann::json>(&command.args);
    return args ? *args : nlohmann::json();
}

TEST(GtkMenu, AcceleratorLabelsAreGtksOwn)
{
    // What the start screen shows for a shortcut is what the menu shows beside its item.
    for (auto const* written : { "CmdOrCtrl+Shift+O", "CmdOrCtrl+R", "CmdOrCtrl+0", "CmdOrCtrl+=", "CmdOrCtrl+-", "Alt+F4",
             "Ctrl+Space", "Super+PageUp" }) {
        SCOPED_TRACE(written);
        guint key = 0;
        GdkModifierType modifiers {};
        ASSERT_TRUE(gtk_accelerator_parse(gtk_accelerator(written)->c_str(), &key, &modifiers));
        char* gtk_label = gtk_accelerator_get_label(key, modifiers);
        EXPECT_EQ(*accelerator_label(written), gtk_label);
        g_free(gtk_label);
    }
}

TEST(GtkWindow, LoadsABuiltInPageRunsInitScriptsAndAnswersCommands)
{
    TemporaryFolder folder;
    std::vector<std::string> loads;
    std::vector<std::string> resized;
    std::optional<PhysicalSize> inner;
    nlohmann::json asked;
    nlohmann::json echoed;
    Builder builder;
    builder.on_page_command([&](App const& app, PageCommand command) {
        auto args = object_args(command);
        // The start screen asks for its own state as it starts; only the test's calls matter here.
        if (!args.contains("test"))
            return false;
        if (command.name == "open_address") {
            asked = args;
            command.resolver.resolve({ { "got", args["address"] } });
            return true;
        }
        if (command.name == "take_exchange") {
            echoed = args["echo"];
            inner = *app.window("main")->inner_size();
            command.resolver.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return false;
    });
    builder.setup([&](App const& app) -> Result<void> {
        auto window = WindowBuilder("main", Page::app("index.html"))
                          .title("Quenderly")
                          .inner_size({ 1000, 700 })
                          .title_bar(TitleBar::Overlay)
                          .init_script("window.__testInit = 'ran';")
                          .on_page_load([&](App const&, Webview const& webview, std::string const& url, PageLoad event) {
                              loads.push_back((event == PageLoad::Started ? "started " : "finished ") + url);
                              if (event != PageLoad::Finished)
                                  return;
                              // The page answers back through commands: the init script's mark, and
                              // then the value the first command resolved with.
                              (void)webview.eval(
                                  "quenderlyShell.invoke('open_address', {test: 1, address: String(window.__testInit), title: document.title})"
                                  ".then(v => quenderlyShell.invoke('take_exchange', {test: 1, echo: v}))");
                          })
                          .build(app);
        if (!window)
            return tl::unexpected(window.error());
        return window->place_window_buttons({ { 20, 24 }, { 40, 24 }, { 60, 24 }, { 80, 24 } });
    });
    EXPECT_EQ(run_app(builder, folder, [&](App const&, RunEvent& event) {
        if (auto* resize = std::get_if<WindowResized>(&event))
            resized.push_back(resize->label);
    }),
        0);
    // The content gets the size asked for; the frame GTK draws around it does not count.
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->width, 1000u);
    EXPECT_EQ(inner->height, 700u);
    EXPECT_FALSE(resized.empty());
    EXPECT_EQ(std::count(resized.begin(), resized.end(), "main"), std::ssize(resized));
    EXPECT_EQ(loads, (std::vector<std::string> { "started quenderly://localhost/index.html", "finished quenderly://localhost/index.html" }));
    EXPECT_EQ(asked["address"], "ran");
    EXPECT_FALSE(asked["title"].get<std::string>().empty());
    EXPECT_EQ(echoed, nlohmann::json({ { "got", "ran" } }));
}

// The main window with the local chat's webview in front, over all of it.
Result<void> open_chat_over_main(App const& app)
{
    auto window = WindowBuilder("main", Page::url("quenderly-chat://localhost/main.html")).inner_size({ 900, 600 }).build(app);
    if (!window)
        return tl::unexpected(window.error());
    auto size = window->inner_size();
    auto child = window->add_child(WebviewBuilder("local-chat", Page::url("quenderly-chat://localhost/chat.html")).auto_resize(true),
        { 0, 0 }, { size->width / 1.0, size->height / 1.0 });
    if (!child)
        return tl::unexpected(child.error());
    return child->set_order(Order::Front);
}

// Runs the app with the chat over main until a command ends it; then joins the threads the test
// started to send on channels. The app's exit status.
int run_chat_over_main(Builder& builder, std::vector<std::thread>& senders)
{
    TemporaryFolder folder;
    builder.setup(open_chat_over_main);
    int status = run_app(builder, folder);
    for (auto& sender : senders)
        sender.join();
    return status;
}

constexpr char main_page[] = R"(<!doctype html><html><body style="background:#224">main</body></html>)";

// The chat view's test page: a POST on its own scheme, raw bytes with headers, and a channel
// until the native side ends it; then it reports everything with one more command.
constexpr char chat_page[] = R"(<!doctype html><html><body style="background:#c84">chat<script>
(async () => {
  const response = await fetch("/api/echo?x=1", { method: "POST", body: "hello body", headers: { "X-Test": "yes" } });
  const echoed = await response.text();
  const sent = await quenderlyShell.invoke("vantrel_socket_send", new Uint8Array([0, 255, 7]), { headers: { socket: "+12", kind: "binary" } });
  const got = [];
  await new Promise((resolve) => {
    const channel = new quenderlyShell.Channel((message) => {
      got.push(message instanceof ArrayBuffer ? Array.from(new Uint8Array(message)) : message);
    }, () => {
      got.push("ended");
      resolve();
    });
    quenderlyShell.invoke("vantrel_events", { path: "/api/stream", channel });
  });
  let refused = null;
  try { await quenderlyShell.invoke("start_state"); } catch (error) { refused = error; }
  await quenderlyShell.invoke("vantrel_close", { id: 1, report: { echoed, status: response.status, sent, got, refused } });
})().catch((error) => quenderlyShell.invoke("vantrel_close", { id: 0, report: { error: String(error) } }));
</script></body></html>)";

TEST(GtkWindow, ChildWebviewSchemeRequestsBytesAndChannels)
{
    std::mutex mutex;
    SchemeRequest posted;
    std::string raw;
    std::string socket_header;
    nlohmann::json report;
    std::vector<std::thread> senders;
    Builder builder;
    builder.register_scheme("quenderly-chat", [&](App const&, SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html; charset=utf-8");
        if (request.url.find("/api/echo") != std::string::npos) {
            posted = request;
            response.status = 201;
            response.body = "echo:" + request.body;
            response.headers.set("Content-Type", "text/plain");
        } else {
            response.body = request.url.find("chat.html") != std::string::npos ? chat_page : main_page;
        }
        responder.respond(std::move(response));
    });
    builder.on_page_command([&](App const& app, PageCommand command) {
        if (command.name == "vantrel_socket_send") {
            raw = std::get<RawBody>(command.args).bytes;
            socket_header = std::string(command.headers.get("socket").value_or(""));
            command.resolver.resolve(nullptr);
            return true;
        }
        if (command.name == "vantrel_events") {
            auto channel = arg<Channel>(command, "channel");
            if (!channel) {
                command.resolver.reject(channel.error().detail);
                return true;
            }
            // Messages come from another thread, in order, while the page listens.
            std::lock_guard lock(mutex);
            senders.emplace_back([channel = *channel] {
                (void)channel.send({ { "kind", "open" }, { "status", 200 } });
                (void)channel.send_bytes(std::string("\x01\x02", 2));
                (void)channel.send({ { "kind", "end" } });
            });
            command.resolver.resolve(7);
            return true;
        }
        if (command.name == "vantrel_close") {
            report = object_args(command)["report"];
            command.resolver.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return false;
    });
    EXPECT_EQ(run_chat_over_main(builder, senders), 0);

    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.body, "hello body");
    EXPECT_EQ(posted.headers.get("x-test"), "yes");
    EXPECT_EQ(posted.webview_label, "local-chat");
    EXPECT_EQ(posted.url, "quenderly-chat://localhost/api/echo?x=1");
    EXPECT_EQ(raw, std::string("\x00\xff\x07", 3));
    EXPECT_EQ(socket_header, "+12");
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["echoed"], "echo:hello body");
    EXPECT_EQ(report["status"], 201);
    EXPECT_EQ(report["sent"], nullptr);
    // The channel's end reaches the listener after its messages, once the last sender is gone.
    EXPECT_EQ(report["got"], nlohmann::json::parse(R"([{"kind":"open","status":200},[1,2],{"kind":"end"},"ended"])"));
    // The chat view may not call the start screen's commands.
    EXPECT_EQ(report["refused"], context::refusal("start_state"));
    // The deliveries ran in the page without any value of theirs coming back here.
    EXPECT_EQ(javascript_contexts_made, 0);
}

// Pages for the channel test below. The first document listens in a frame of its own origin
// too; the second is the same page loaded again.
constexpr char listening_page[] = R"(<!doctype html><html><body>first<iframe src="frame.html"></iframe><script>
const channel = new quenderlyShell.Channel(() => {});
quenderlyShell.invoke("vantrel_events", { path: "top", channel });
</script></body></html>)";
constexpr char listening_frame[] = R"(<!doctype html><html><body>frame<script>
const got = [];
const channel = new quenderlyShell.Channel((message) => {
  got.push(message);
  if (got.length === 2) quenderlyShell.invoke("vantrel_close", { report: { frame: got } });
});
quenderlyShell.invoke("vantrel_events", { path: "frame", channel });
</script></body></html>)";
constexpr char next_page[] = R"(<!doctype html><html><body>second<script>
const got = [];
const channel = new quenderlyShell.Channel((message) => {
  got.push(message);
  if (message === "fresh") quenderlyShell.invoke("vantrel_close", { report: { next: got } });
});
quenderlyShell.invoke("vantrel_events", { path: "next", channel });
</script></body></html>)";

// Messages reach a channel made in a frame of the page's own origin; a delivery still on its
// way for the page before is not taken by the next one, whose first channel has the same number.
TEST(GtkWindow, ChannelsReachFramesAndOnlyTheDocumentThatMadeThem)
{
    std::optional<Channel> first_top;
    std::string first_top_id;
    std::optional<Channel> next;
    std::vector<std::thread> senders;
    nlohmann::json frame_got;
    nlohmann::json next_got;
    Result<void> late_send;
    Builder builder;
    builder.register_scheme("quenderly-chat", [&](App const&, SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html; charset=utf-8");
        if (request.url.find("frame.html") != std::string::npos)
            response.body = listening_frame;
        else if (request.url.find("next.html") != std::string::npos)
            response.body = next_page;
        else if (request.url.find("chat.html") != std::string::npos)
            response.body = listening_page;
        else
            response.body = main_page;
        responder.respond(std::move(response));
    });
    builder.on_page_command([&](App const& app, PageCommand command) {
        auto args = object_args(command);
        if (command.name == "vantrel_events") {
            auto channel = arg<Channel>(command, "channel");
            if (!channel) {
                command.resolver.reject(channel.error().detail);
                return true;
            }
            if (args["path"] == "top") {
                first_top = *channel;
                first_top_id = args["channel"]["$channel"].get<std::string>();
            } else if (args["path"] == "frame") {
                senders.emplace_back([channel = *channel] {
                    (void)channel.send(1);
                    (void)channel.send(2);
                });
            } else {
                next = *channel;
                // The next page has committed: the old page's sender is refused, and a delivery
                // it had on its way arrives only now, before the next page's own message.
                late_send = first_top ? first_top->send("late") : Result<void>();
                (void)command.webview.eval(detail::channel_script(first_top_id, R"([{"json":"stale"}])", false));
                (void)next->send("fresh");
            }
            command.resolver.resolve(nullptr);
            return true;
        }
        if (command.name == "vantrel_close") {
            command.resolver.resolve(nullptr);
            auto report = args["report"];
            if (report.contains("frame")) {
                frame_got = report["frame"];
                (void)command.webview.navigate("quenderly-chat://localhost/next.html");
            } else {
                next_got = report["next"];
                app.exit(0);
            }
            return true;
        }
        return false;
    });
    EXPECT_EQ(run_chat_over_main(builder, senders), 0);

    EXPECT_EQ(frame_got, nlohmann::json::parse("[1,2]"));
    ASSERT_FALSE(first_top_id.empty());
    EXPECT_FALSE(late_send);
    EXPECT_EQ(next_got, nlohmann::json::parse(R"(["fresh"])"));
}

TEST(GtkWindow, PagesAndFramesOutsideTheTableAreRefused)
{
    // A remote page that matches no pattern, and the same page as a frame inside a page that
    // may call commands: both are refused before the program sees anything.
    PageServer remote(R"(<!doctype html><html><body>remote<script>
quenderlyShell.invoke("show_local_chat", {}).then(
  () => report("allowed"),
  (error) => report("refused:" + error));
function report(text) {
  if (window.top === window) document.title = text;
  else window.top.postMessage(text, "*");
}
</script></body></html>)");
    TemporaryFolder folder;
    std::vector<std::string> titles;
    std::vector<std::string> navigations;
    int reached = 0;
    std::string host_page = "<!doctype html><html><body><iframe src=\"" + remote.url()
        + "\"></iframe><script>window.addEventListener('message', (e) => { document.title = 'frame ' + e.data; });</script></body></html>";
    Builder builder;
    builder.register_scheme("quenderly-chat", [&](App const&, SchemeRequest, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html");
        response.body = host_page;
        responder.respond(std::move(response));
    });
    builder.on_page_command([&](App const&, PageCommand command) {
        ++reached;
        command.resolver.resolve(nullptr);
        return true;
    });
    auto done = [&](App const& app) {
        if (titles.size() == 2)
            app.exit(0);
    };
    builder.setup([&](App const& app) -> Result<void> {
        for (auto const& [label, page] : { std::pair { "main", remote.url() }, std::pair { "window-1", std::string("quenderly-chat://localhost/host.html") } }) {
            auto window = WindowBuilder(label, Page::url(page))
                              .on_navigation([&](App const&, Webview const& webview, NavigationRequest const& request) {
                                  navigations.push_back(webview.label() + " " + request.url + " by "
                                      + (request.started_by == StartedBy::User ? "user" : "page") + " in " + request.top_url);
                                  return NavigationDecision::Allow;
                              })
                              .on_title([&](App const& app, Webview const&, std::string const& title) {
                                  if (title.starts_with("refused") || title.starts_with("allowed") || title.starts_with("frame")) {
                                      titles.push_back(title);
                                      done(app);
                                  }
                              })
                              .build(app);
            if (!window)
                return tl::unexpected(window.error());
        }
        return {};
    });
    EXPECT_EQ(run_app(builder, folder), 0);
    std::sort(titles.begin(), titles.end());
    auto refusal = context::refusal("show_local_chat");
    EXPECT_EQ(titles, (std::vector<std::string> { "frame refused:" + refusal, "refused:" + refusal }));
    EXPECT_EQ(reached, 0);
    // WebKitGTK does not say, before a load, whether it is for the top frame: a frame's page
    // reaches the navigation hook as well.
    std::sort(navigations.begin(), navigations.end());
    // Neither the program's pages nor the frame were asked for by the user; the frame's request
    // names the page it is in.
    std::string const host = "quenderly-chat://localhost/host.html";
    EXPECT_EQ(navigations, (std::vector<std::string> { "main " + remote.url() + " by page in " + remote.url(),
                               "window-1 " + remote.url() + " by page in " + host,
                               "window-1 " + host + " by page in " + host }));
}

TEST(GtkWindow, AFramesNavigationIsToldFromTheTopFramesOnceThePageAnswers)
{
    // A page with a frame of its own origin, a sandboxed one and one whose page never answers, each
    // loading a page the hook judges by frame as the main window judges its Vantrel's sign-in page:
    // a frame's is refused, the top frame's "signs in". Then the top frame goes to such a page
    // that never answers, to one that does, and last to another one that never answers.
    TemporaryFolder folder;
    std::string const base = "quenderly-chat://localhost/";
    std::string gone;
    {
        PageServer server("");
        gone = server.url();
    }
    std::vector<std::string> asked;
    std::vector<std::string> signed_in;
    std::vector<std::string> loads;
    Builder builder;
    builder.register_scheme("quenderly-chat", [&](App const&, SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html");
        response.body = request.url.find("/judged.html") != std::string::npos
            ? "<!doctype html><title>judged</title>"
            : "<!doctype html><title>page</title><iframe src=\"judged.html?frame=same\"></iframe>"
              "<iframe sandbox src=\"judged.html?frame=sandboxed\"></iframe><iframe src=\"" + gone + "judged.html?frame=unanswered\"></iframe>";
        responder.respond(std::move(response));
    });
    auto name = [](std::string const& url) { return url.substr(url.find("frame=") + 6); };
    auto frame_name = [](Frame frame) {
        return frame == Frame::Top ? "top" : frame == Frame::Child ? "child" : "unknown";
    };
    // Each step once the one before is over: the frames judged and the page loaded, then each sign-in.
    auto go = [&](Webview const& webview) {
        auto children = std::count_if(asked.begin(), asked.end(), [](auto const& seen) { return seen.ends_with(" child"); });
        std::string next;
        if (signed_in.empty() && children == 2 && loads.size() == 2)
            next = gone + "judged.html?frame=top-unanswered";
        else if (signed_in.size() == 1)
            next = base + "judged.html?frame=top";
        else if (signed_in.size() == 2)
            next = gone + "other.html";
        else
            return;
        (void)webview.eval("location.assign('" + next + "')");
    };
    builder.setup([&](App const& app) -> Result<void> {
        auto window = WindowBuilder("main", Page::url(base + "page.html"))
                          .on_navigation([&](App const& app, Webview const& webview, NavigationRequest const& request) {
                              if (request.url.find("/judged.html") == std::string::npos)
                                  return NavigationDecision::Allow;
                              asked.push_back(name(request.url) + " " + frame_name(request.frame));
                              if (request.frame == Frame::Unknown)
                                  return NavigationDecision::AskWhenFrameKnown;
                              if (request.frame == Frame::Top)
                                  signed_in.push_back(name(request.url));
                              (void)app.post([&, webview] { go(webview); });
                              return NavigationDecision::Cancel;
                          })
                          .on_page_load([&](App const& app, Webview const& webview, std::string const& url, PageLoad event) {
                              loads.push_back((event == PageLoad::Started ? "started " : "finished ") + url);
                              if (loads.size() == 4)
                                  app.exit(0);
                              go(webview);
                          })
                          .build(app);
        if (!window)
            return tl::unexpected(window.error());
        return {};
    });
    EXPECT_EQ(run_app(builder, folder), 0);
    // The frames in any order; the unanswered one is never asked about again.
    ASSERT_GE(asked.size(), 5u);
    std::sort(asked.begin(), asked.begin() + 5);
    EXPECT_EQ(asked, (std::vector<std::string> { "same child", "same unknown", "sandboxed child", "sandboxed unknown",
                         "unanswered unknown", "top-unanswered unknown", "top-unanswered top", "top unknown", "top top" }));
    EXPECT_EQ(signed_in, (std::vector<std::string> { "top-unanswered", "top" }));
    // The two refused loads of the top frame were never reported; the page's own load and the
    // last one, which was not held, were, while the unanswered frame's request was still held (the
    // error page WebKit then shows may follow).
    ASSERT_GE(loads.size(), 4u);
    loads.resize(4);
    auto const page = base + "page.html";
    EXPECT_EQ(loads, (std::vector<std::string> { "started " + page, "finished " + page, "started " + page, "finished " + page }));
}

// The page asks, step by step, for what the program then does to its own webview: a navigation
// the hook refuses, then (after a same-document URL change) one to a page of another origin.
constexpr char stepping_page[] = R"(<!doctype html><html><body><script>
(async () => {
  await quenderlyShell.invoke("open_address", { step: "refused" });
  history.replaceState(null, "", "/second.html");
  // The load this asks for may cut its answer off ("Load failed"): only the first must answer.
  quenderlyShell.invoke("open_address", { step: "away" }).catch(() => {});
})().catch((error) => { document.title = "refused: " + error; });
</script></body></html>)";

TEST(GtkWindow, APageKeepsItsUrlWhileTheProgramOnlyAsksForAnother)
{
    // WebKit names a URL the program asks for as the view's URI at once: a command of the page
    // still showing was judged by that URL (refused, as from another origin) until the load began.
    TemporaryFolder folder;
    std::vector<std::string> steps;
    std::optional<Resolver> refusing;
    std::string const refused_url = "https://refused.invalid/";
    std::string const away_url = "quenderly-away://localhost/away.html";
    Builder builder;
    auto serve = [](App const&, SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html");
        response.body = request.url.ends_with("first.html") ? stepping_page : "<!doctype html><title>away</title>";
        responder.respond(std::move(response));
    };
    builder.register_scheme("quenderly-chat", serve);
    builder.register_scheme("quenderly-away", serve);
    builder.on_page_command([&](App const&, PageCommand command) {
        auto step = object_args(command)["step"].get<std::string>();
        steps.push_back(step + ": command from " + command.url);
        auto shown_after = [&](std::string const& url) {
            (void)command.webview.navigate(url);
            steps.push_back(step + ": after asking " + command.webview.url().value_or("none"));
        };
        if (step == "refused") {
            // Answered once the hook has refused the navigation.
            refusing = command.resolver;
            shown_after(refused_url);
            return true;
        }
        // The page's own calls may be cut off once this load starts: this is its last.
        shown_after(away_url);
        command.resolver.resolve(nullptr);
        return true;
    });
    builder.setup([&](App const& app) -> Result<void> {
        auto window = WindowBuilder("main", Page::url("quenderly-chat://localhost/first.html"))
                          .on_navigation([&](App const& app, Webview const&, NavigationRequest const& request) {
                              if (request.url != refused_url)
                                  return NavigationDecision::Allow;
                              // The answer leaves after WebKit has dropped the request.
                              (void)app.post([resolver = *refusing] { resolver.resolve(nullptr); });
                              return NavigationDecision::Cancel;
                          })
                          .on_page_load([&](App const& app, Webview const& webview, std::string const& url, PageLoad event) {
                              if (event != PageLoad::Finished || url != away_url)
                                  return;
                              steps.push_back("loaded: " + webview.url().value_or("none"));
                              app.exit(0);
                          })
                          .on_title([&](App const& app, Webview const&, std::string const& title) {
                              if (!title.starts_with("refused"))
                                  return;
                              steps.push_back(title);
                              app.exit(0);
                          })
                          .build(app);
        if (!window)
            return tl::unexpected(window.error());
        return {};
    });
    EXPECT_EQ(run_app(builder, folder), 0);
    std::string const first = "quenderly-chat://localhost/first.html";
    std::string const second = "quenderly-chat://localhost/second.html";
    EXPECT_EQ(steps, (std::vector<std::string> {
                         "refused: command from " + first,
                         "refused: after asking " + first,
                         "away: command from " + second,
                         "away: after asking " + second,
                         "loaded: " + away_url,
                     }));
}

} // namespace
} // namespace quenderly::framework

namespace quenderly::framework {
namespace {

TEST(GtkWindow, NewWindowsCookiesMenuAndRunEvents)
{
    TemporaryFolder folder;
    std::vector<std::string> events;
    std::vector<std::string> cookies;
    // The window that answered the page's request works like any other: once its page has
    // loaded and called, it is closed.
    auto close_when_done = [&](App const& app) {
        if (events.size() == 3)
            (void)app.window("window-1")->close();
    };
    Builder builder;
    builder.register_scheme("quenderly-chat", [](App const&, SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers.add("Content-Type", "text/html");
        if (request.url.ends_with("opener.html"))
            response.body = "<script>window.e2eOpened = window.open('quenderly-chat://localhost/blocked.html');</script>";
        else
            response.body = "<script>quenderlyShell.invoke('show_local_chat', {from: location.pathname});</script>";
        responder.respond(std::move(response));
    });
    builder.menu([](App const&) -> Result<Menu> {
        return Menu { MenuItem::submenu("quenderly", "Quenderly",
            { MenuItem::standard(StandardItem::About), MenuItem::custom("update", "Check for Updates\u2026"), MenuItem::separator(),
                MenuItem::custom("reload", "Reload", "CmdOrCtrl+R"), MenuItem::standard(StandardItem::Quit) }) };
    });
    builder.on_page_command([&](App const& app, PageCommand command) {
        if (command.name != "show_local_chat")
            return false;
        events.push_back("command from " + command.webview.label() + " " + command.url);
        command.resolver.resolve(nullptr);
        close_when_done(app);
        return true;
    });
    builder.setup([&](App const& app) -> Result<void> {
        if (auto renamed = set_menu_item_text(app, "update", "Restart to Update"); !renamed)
            return renamed;
        auto opener = WindowBuilder("main", Page::url("quenderly-chat://localhost/opener.html"))
                          // The page's own window.open at load is blocked by WebKit itself; the
                          // one run for the user (as an accessibility tool or the program does) opens.
                          .on_page_load([](App const&, Webview const& webview, std::string const&, PageLoad event) {
                              if (event == PageLoad::Finished)
                                  (void)webview.eval("window.open('quenderly-chat://localhost/opened.html')");
                          })
                          .on_new_window([&](App const& app, Webview const& webview, NewWindowRequest const& request) -> std::optional<Window> {
                              events.push_back("new window from " + webview.label() + " " + request.url
                                  + (request.started_by == StartedBy::User ? " by user" : " by page"));
                              auto made = WindowBuilder("window-1", Page::url("about:blank"))
                                              .features(request.features)
                                              .on_page_load([&](App const& app, Webview const& loaded, std::string const& url, PageLoad event) {
                                                  if (event != PageLoad::Finished)
                                                      return;
                                                  events.push_back("loaded " + loaded.label() + " " + url);
                                                  close_when_done(app);
                                              })
                                              .build(app);
                              return made ? std::optional<Window>(*made) : std::nullopt;
                          })
                          .build(app);
        if (!opener)
            return tl::unexpected(opener.error());
        Cookie session;
        session.name = "session";
        session.value = "abc";
        session.domain = "web.team.quenderly.com";
        session.path = "/";
        session.secure = true;
        opener->webview()->set_cookie(session, [&, webview = *opener->webview()](Result<void> stored) {
            EXPECT_TRUE(stored);
            webview.cookies_for("https://web.team.quenderly.com/api/x", [&](Result<std::vector<Cookie>> found) {
                ASSERT_TRUE(found);
                for (auto const& cookie : *found)
                    cookies.push_back(cookie.name + "=" + cookie.value);
            });
        });
        return {};
    });
    int code = run_app(builder, folder, [&](App const& app, RunEvent& event) {
        if (auto* close = std::get_if<CloseRequested>(&event)) {
            events.push_back("close " + close->label());
            // Nothing prevents it: once the window is gone, the run ends.
            (void)app.post([app] {
                if (!app.window("window-1"))
                    app.exit(0);
            });
        }
    });
    EXPECT_EQ(code, 0);
    // The page's command and the end of its load race each other.
    if (events.size() >= 3)
        std::sort(events.begin() + 1, events.begin() + 3);
    EXPECT_EQ(events, (std::vector<std::string> {
                          "new window from main quenderly-chat://localhost/opened.html by user",
                          "command from window-1 quenderly-chat://localhost/opened.html",
                          "loaded window-1 quenderly-chat://localhost/opened.html",
                          "close window-1",
                      }));
    EXPECT_EQ(cookies, std::vector<std::string> { "session=abc" });
}

} // namespace
} // namespace quenderly::framework
