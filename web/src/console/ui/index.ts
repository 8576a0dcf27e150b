// The console's component chunk: widgets, the virtual grid and the grid edit rules.
export * from "./widgets";
export * from "./Grid";
export * from "./library";
export * from "./LibraryView";
