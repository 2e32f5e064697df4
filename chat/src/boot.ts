// The page's first module: the shims are in place before any other module runs.
import { installShims } from "./shims/install";

installShims();
