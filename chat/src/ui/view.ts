// The page as a view over the dashboard: the way back to it, and where the keys go when the
// view comes forward.

import { RefObject, useEffect } from "react";
import { linkBase } from "../here/showing";

// Not a chat route: the chat view hands the navigation to the dashboard, whose load puts the
// chat behind it.
export const DASHBOARD_PATH = "/";

// What the layers of the page that take Escape themselves look like while they are open.
const OPEN_LAYERS = 'dialog[open], [role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]';

// The Vantrel's name as its page data gives it, else its host.
export function vantrelName(data?: Record<string, unknown>): string {
  const label = (data?.workspace as { label?: unknown } | undefined)?.label;
  if (typeof label === "string" && label.trim() !== "") return label;
  const base = linkBase();
  return base ? new URL(base).host : "Dashboard";
}

// Escape does what the dashboard link does, unless something of the page took it first.
export function useEscapeToDashboard(link: RefObject<HTMLAnchorElement | null>): void {
  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      if (document.querySelector(OPEN_LAYERS)) return;
      event.preventDefault();
      link.current?.click();
    };
    window.addEventListener("keydown", keydown);
    return () => window.removeEventListener("keydown", keydown);
  }, [link]);
}

// The native side lifts the root's inert state when the view comes forward and gives back the
// focus the page had then; with none, the target takes it, so the first keys are not lost. It
// takes it as well when it appears while nothing has the focus.
export function useFocusWhenForward(target: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const root = document.documentElement;
    const claim = () => {
      if (root.hasAttribute("inert")) return;
      const active = document.activeElement;
      if (active && active !== document.body) return;
      target.current?.focus({ preventScroll: true });
    };
    claim();
    const observer = new MutationObserver(claim);
    observer.observe(root, { attributes: true, attributeFilter: ["inert"] });
    return () => observer.disconnect();
  }, [target]);
}
