import { APP_VERSION } from '../config';
import { Logo } from './Logo';

export function Header(props: { dark: boolean; onToggleTheme: () => void; onHelp: () => void }) {
  return (
    <header className="header">
      <Logo />
      <div className="header-text">
        <div className="title-row">
          <h1>Orvane Tile Converter</h1>
          <span className="chip">v{APP_VERSION}</span>
        </div>
        <p className="subtitle">Rasters, tile packages &amp; point clouds → Orvane-ready files, locally, no upload</p>
      </div>
      <div className="header-buttons">
        <button type="button" className="icon-button" aria-label="Toggle theme" title="Toggle light/dark" onClick={props.onToggleTheme}>
          {props.dark ? '☀' : '☾'}
        </button>
        <button type="button" className="icon-button" aria-label="Help" title="Help & info" onClick={props.onHelp}>
          ?
        </button>
      </div>
    </header>
  );
}
