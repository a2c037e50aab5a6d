import BrandMark from './BrandMark.jsx';

// The page frame and the brand; the onboarding steps and the dashboard mount here.
export default function App() {
  return (
    <main className="app">
      <div className="card card--setup">
        <BrandMark />
      </div>
    </main>
  );
}
