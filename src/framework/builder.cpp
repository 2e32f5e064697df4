/*
 * Collects the application's configuration in one spec, then hands it to a new core that builds
 * itself on the chosen backend. Plugins, schemes and states are appended in call order, while the
 * menu, the handlers, the set-up hook and the paths each have one slot that a later call
 * overwrites. Nothing takes effect until the build, which returns either the finished handle or
 * the core's error.
 */
#include "framework/builder.h"

#include "framework/detail/core.h"

namespace quenderly::framework {

// Defined here because deleting needs the complete Backend type, which the public header only
// declares.
void detail::BackendDeleter::operator()(Backend* backend) const
{
    delete backend;
}

Builder::Builder()
    : m_spec(std::make_unique<detail::BuilderSpec>())
{
}

// These are defaulted here, not in the header, since destroying the spec needs its complete type.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler, SchemeCallers callers)
{
    m_spec->schemes.push_back({ .name = std::move(scheme), .handler = std::move(handler), .callers = std::move(callers) });
    return *this;
}

Builder& Builder::updater()
{
    m_spec->plugins.push_back(detail::PluginKind::Updater);
    return *this;
}

Builder& Builder::opener()
{
    m_spec->plugins.push_back(detail::PluginKind::Opener);
    return *this;
}

Builder& Builder::notifications()
{
    m_spec->plugins.push_back(detail::PluginKind::Notifications);
    return *this;
}

Builder& Builder::window_geometry(WindowFilter filter)
{
    m_spec->plugins.push_back(detail::PluginKind::Geometry);
    m_spec->geometry_filter = std::move(filter);
    return *this;
}

Builder& Builder::menu(MenuBuilder builder)
{
    m_spec->menu_builder = std::move(builder);
    return *this;
}

Builder& Builder::on_menu_event(MenuHandler handler)
{
    m_spec->menu_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_page_command(CommandHandler handler)
{
    m_spec->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_spec->setup = std::move(hook);
    return *this;
}

Builder& Builder::paths(Paths paths)
{
    m_spec->paths = std::move(paths);
    return *this;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value)
{
    m_spec->states.emplace_back(type, std::move(value));
}

Result<App> Builder::build(context::Context context, BackendPtr backend)
{
    // Taken before the next statement moves the spec and the context away. Folders set explicitly
    // win over those derived from the identifier.
    auto paths = m_spec->paths ? *m_spec->paths : Paths::for_user(context.identifier);
    auto core = std::make_shared<detail::Core>(std::move(*m_spec), std::move(context), std::move(paths), std::move(backend));
    // The old spec has been moved from; a fresh one keeps the builder's later calls valid.
    m_spec = std::make_unique<detail::BuilderSpec>();
    if (auto built = core->build(); !built)
        return tl::unexpected(built.error());
    return App(core);
}

} // namespace quenderly::framework
