import { findingText, reviewStatsLine } from '../../review.js';

// The review as the host answered it. The model's text is shown as plain
// text with its line breaks: any markup in it or in the diff stays text.
export default function ReviewResult({ result }) {
  const findings = Array.isArray(result.securityFindings) ? result.securityFindings : [];
  return (
    <div className="review-result">
      <h3>Résultat de la revue</h3>
      <p className="muted panel__meta">{reviewStatsLine(result)}</p>
      {findings.length > 0 ? (
        <div className="review-result__alerts">
          <h4>{`Alertes détectées (${String(findings.length)})`}</h4>
          <ul className="session-list">
            {findings.map((finding, i) => (
              <li key={i} className="session-item">
                <strong>{`[${String(finding.severity)}]`}</strong>
                {findingText(finding)}
              </li>
            ))}
          </ul>
        </div>
      ) : (
        <p className="muted">Aucune alerte sécurité automatique sur ce diff.</p>
      )}
      <pre className="review-result__body">{String(result.aiReview ?? '')}</pre>
    </div>
  );
}
