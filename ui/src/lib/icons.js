// Icons are inline SVG paths: no image files, nothing the CSP would have to allow.
const PATHS = {
  devices: 'M4 5h16v10H4zM2 19h20M9 15v4h6v-4',
  transfers: 'M7 4v14m0 0-4-4m4 4 4-4M17 20V6m0 0-4 4m4-4 4 4',
  clipboard: 'M9 4h6v3H9zM7 5H5v16h14V5h-2',
  relays: 'M12 3v18M5 8l7-5 7 5M5 16l7 5 7-5',
  settings: 'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3m0 14v3M2 12h3m14 0h3',
  computer: 'M4 5h16v10H4zM2 19h20',
  phone: 'M8 3h8v18H8zM11 18h2',
  browser: 'M3 5h18v14H3zM3 9h18',
  tv: 'M3 6h18v11H3zM8 21h8',
  generic: 'M5 5h14v14H5z',
  warning: 'M12 3 2 21h20zM12 10v5m0 3v.5',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4',
  download: 'M12 3v12m0 0-5-5m5 5 5-5M4 21h16',
  file: 'M6 3h8l4 4v14H6zM14 3v4h4',
  incoming: 'M12 4v12m0 0-5-5m5 5 5-5M5 20h14',
  outgoing: 'M12 20V8m0 0-5 5m5-5 5 5M5 4h14',
  chevron: 'M9 6l6 6-6 6',
  pause: 'M8 5v14M16 5v14',
  resume: 'M7 5l12 7-12 7z',
  cancel: 'M6 6l12 12M18 6 6 18',
  check: 'M5 12l5 5 9-10',
  info: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 11v6m0-9.5v.5',
  identity: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
  folder: 'M3 6h7l2 2h9v11H3z',
  relay: 'M12 3v18M5 8l7-5 7 5M5 16l7 5 7-5',
  shield: 'M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6z',
  erase: 'M6 6l12 12M18 6 6 18',
};

/** The path of a named icon (a plain square for an unknown name). */
export const iconPath = (name) => PATHS[name] ?? PATHS.generic;
