import "./boot";
import { createRoot } from "react-dom/client";
import { App } from "./ui/App";
import "./ui/chat.css";

createRoot(document.getElementById("chat")!).render(<App />);
