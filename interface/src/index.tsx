import { createRoot } from 'react-dom/client';
import { App, applySystemTheme } from './ui/App';
import './ui/styles.css';

applySystemTheme();
createRoot(document.getElementById('root')!).render(<App />);
